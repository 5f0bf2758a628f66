// systemd's service manager over D-Bus (org.freedesktop.systemd1.Manager), for the service
// loader: a unit's state, starting and stopping it, and reloading the unit files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sd_bus;

namespace host {

// Where systemd answers: its own socket, which root reaches even without a message bus, and
// the system bus.
struct SystemdAddresses {
  const char* privateSocket = "unix:path=/run/systemd/private";
  const char* systemBus = "unix:path=/run/dbus/system_bus_socket";
};

struct UnitState {
  std::string id;            // the unit's own name, which differs for an alias
  std::string loadState;     // "loaded", "not-found", "masked", "bad-setting", ...
  std::string activeState;   // "active", "inactive", "failed", ...
  std::string fragmentPath;  // the unit file, empty when there is none
  bool needDaemonReload = false;
  std::uint32_t mainPid = 0;
  int exitCode = 0;    // how the main process last ended: CLD_EXITED, CLD_KILLED, ...; 0: never
  int exitStatus = 0;  // its exit status or signal
};

class SystemdManager {
 public:
  struct CloseBus {
    void operator()(sd_bus* bus) const;
  };

  // A connection to systemd, or nothing with a message that names where it was sought.
  [[nodiscard]] static std::optional<SystemdManager> connect(const SystemdAddresses& addresses,
                                                             std::string& error);

  // How much of a unit's state loadUnit asks for, one call a property: what it is (Id,
  // LoadState, FragmentPath, NeedDaemonReload), or that and how it runs (ActiveState and its
  // main process's pid and last exit).
  enum class Detail { identity, full };
  // The unit named `name`, loaded from its file where it is not yet loaded.
  [[nodiscard]] bool loadUnit(const std::string& name, UnitState& out, std::string& error,
                              Detail detail = Detail::full);
  // The unit named `name` as systemd has it in memory, without loading it (and so without
  // making systemd look through its folders again when they changed): nothing in `out` when it
  // has none of that name.
  [[nodiscard]] bool findUnit(const std::string& name, std::optional<UnitState>& out,
                              std::string& error);
  // The folders systemd takes unit files from (its UnitPath), first the one that wins.
  [[nodiscard]] bool unitPath(std::vector<std::string>& out, std::string& error);
  [[nodiscard]] bool startUnit(const std::string& name, std::string& error);
  [[nodiscard]] bool stopUnit(const std::string& name, std::string& error);
  // Reads every unit file again, as `systemctl daemon-reload` does; returns once it is done.
  [[nodiscard]] bool reload(std::string& error);

 private:
  explicit SystemdManager(sd_bus* bus) : bus_(bus) {}
  std::unique_ptr<sd_bus, CloseBus> bus_;
};

}  // namespace host
