#include "host/bus/systemd_units.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <systemd/sd-bus.h>

#include "host/base/library_functions.h"
#include "host/base/unique.h"

namespace host {
namespace {

constexpr const char* kService = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceUnit = "org.freedesktop.systemd1.Service";
constexpr const char* kLoadUnit = "LoadUnit";
constexpr const char* kGetUnit = "GetUnit";
constexpr const char* kNoSuchUnit = "org.freedesktop.systemd1.NoSuchUnit";

// clang-format off
#define QUON_SYSTEMD_FUNCTIONS(X)                                                          \
  X(sd_bus_new) X(sd_bus_set_address) X(sd_bus_set_bus_client) X(sd_bus_start)             \
  X(sd_bus_flush_close_unref) X(sd_bus_call_method) X(sd_bus_message_read)                 \
  X(sd_bus_message_unref) X(sd_bus_error_free) X(sd_bus_get_property_string)               \
  X(sd_bus_get_property_trivial) X(sd_bus_get_property_strv) X(sd_bus_error_has_name)
QUON_LIBRARY_FUNCTIONS(SdBusCalls, QUON_SYSTEMD_FUNCTIONS);
// clang-format on

const SdBusCalls* sdBus() { return loadFunctions<SdBusCalls>(QUON_LIBSYSTEMD_SONAME); }

struct Error {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~Error() { sdBus()->sd_bus_error_free(&e); }
  // The bus's message where it gave one, else the errno's.
  [[nodiscard]] std::string text(int r) const {
    return e.message != nullptr ? std::string(e.message) : std::string(std::strerror(-r));
  }
};

struct UnrefMessage {
  void operator()(sd_bus_message* m) const { sdBus()->sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, UnrefMessage>;
using CString = Unique<char, std::free>;

// 0, or -errno.
int connectTo(const SdBusCalls& b, const char* address, bool busClient, sd_bus*& out) {
  sd_bus* raw = nullptr;
  if (const int r = b.sd_bus_new(&raw); r < 0) return r;
  std::unique_ptr<sd_bus, SystemdManager::CloseBus> bus(raw);
  int r = b.sd_bus_set_address(raw, address);
  if (r >= 0) r = b.sd_bus_set_bus_client(raw, busClient ? 1 : 0);
  if (r >= 0) r = b.sd_bus_start(raw);
  if (r < 0) return r;
  out = bus.release();
  return 0;
}

// The object of the unit named `name`, through the Manager's `method` (LoadUnit or GetUnit);
// `missing` (when given) is set instead of an error when systemd has no such unit in memory.
bool unitObject(sd_bus* bus, const char* method, const std::string& name, std::string& path,
                std::string& error, bool* missing = nullptr) {
  const SdBusCalls& b = *sdBus();
  Error e;
  sd_bus_message* raw = nullptr;
  const int r = b.sd_bus_call_method(bus, kService, kManagerPath, kManager, method, &e.e, &raw, "s",
                                     name.c_str());
  const Message reply(raw);
  if (r < 0 && missing != nullptr && b.sd_bus_error_has_name(&e.e, kNoSuchUnit) != 0) {
    *missing = true;
    return true;
  }
  const char* object = nullptr;
  if (r < 0 || b.sd_bus_message_read(raw, "o", &object) < 0 || object == nullptr) {
    error = "systemd did not " +
            std::string(std::string_view(method) == kLoadUnit ? "load " : "find ") + name + ": " +
            e.text(r < 0 ? r : -EBADMSG);
    return false;
  }
  path = object;
  return true;
}

int stringProperty(sd_bus* bus, const std::string& path, const char* iface, const char* name,
                   std::string& out) {
  Error e;
  char* raw = nullptr;
  const int r =
      sdBus()->sd_bus_get_property_string(bus, kService, path.c_str(), iface, name, &e.e, &raw);
  const CString value(raw);
  if (r >= 0 && value) out = value.get();
  return r;
}

template <class T>
int trivialProperty(sd_bus* bus, const std::string& path, const char* iface, const char* name,
                    char type, T& out) {
  Error e;
  return sdBus()->sd_bus_get_property_trivial(bus, kService, path.c_str(), iface, name, &e.e, type,
                                              &out);
}

bool callOnUnit(sd_bus* bus, const char* method, const std::string& name, std::string& error) {
  Error e;
  sd_bus_message* raw = nullptr;
  const int r = sdBus()->sd_bus_call_method(bus, kService, kManagerPath, kManager, method, &e.e,
                                            &raw, "ss", name.c_str(), "replace");
  const Message reply(raw);
  if (r < 0) error = "systemd refused to " + std::string(method) + " " + name + ": " + e.text(r);
  return r >= 0;
}

}  // namespace

void SystemdManager::CloseBus::operator()(sd_bus* bus) const {
  sdBus()->sd_bus_flush_close_unref(bus);
}

std::optional<SystemdManager> SystemdManager::connect(const SystemdAddresses& addresses,
                                                      std::string& error) {
  const SdBusCalls* b = sdBus();
  if (b == nullptr) {
    error = "cannot load libsystemd, through which systemd is reached";
    return std::nullopt;
  }
  sd_bus* bus = nullptr;
  const int own = connectTo(*b, addresses.privateSocket, false, bus);
  if (own == 0) return SystemdManager(bus);
  const int shared = connectTo(*b, addresses.systemBus, true, bus);
  if (shared == 0) return SystemdManager(bus);
  error = std::string("systemd is not reachable: not on its socket ") + addresses.privateSocket +
          " (" + std::strerror(-own) + ") nor on the system bus " + addresses.systemBus + " (" +
          std::strerror(-shared) + "); is systemd running?";
  return std::nullopt;
}

namespace {

// The state of the unit at the object `path`, which systemd has in memory.
bool describe(sd_bus* bus, const std::string& name, const std::string& path, UnitState& out,
              std::string& error, SystemdManager::Detail detail) {
  UnitState s;
  int needReload = 0;
  int r = stringProperty(bus, path, kUnit, "Id", s.id);
  if (r >= 0) r = stringProperty(bus, path, kUnit, "LoadState", s.loadState);
  if (r >= 0) r = stringProperty(bus, path, kUnit, "FragmentPath", s.fragmentPath);
  if (r >= 0) r = trivialProperty(bus, path, kUnit, "NeedDaemonReload", 'b', needReload);
  if (r >= 0 && detail == SystemdManager::Detail::full) {
    r = stringProperty(bus, path, kUnit, "ActiveState", s.activeState);
  }
  if (r < 0) {
    error = "systemd did not describe " + name + ": " + std::strerror(-r);
    return false;
  }
  s.needDaemonReload = needReload != 0;
  if (detail == SystemdManager::Detail::full) {
    // Only a service has these; a unit that is not found has none either.
    (void)trivialProperty(bus, path, kServiceUnit, "MainPID", 'u', s.mainPid);
    (void)trivialProperty(bus, path, kServiceUnit, "ExecMainCode", 'i', s.exitCode);
    (void)trivialProperty(bus, path, kServiceUnit, "ExecMainStatus", 'i', s.exitStatus);
  }
  out = std::move(s);
  return true;
}

}  // namespace

bool SystemdManager::loadUnit(const std::string& name, UnitState& out, std::string& error,
                              Detail detail) {
  std::string path;
  return unitObject(bus_.get(), kLoadUnit, name, path, error) &&
         describe(bus_.get(), name, path, out, error, detail);
}

bool SystemdManager::findUnit(const std::string& name, std::optional<UnitState>& out,
                              std::string& error) {
  std::string path;
  bool missing = false;
  if (!unitObject(bus_.get(), kGetUnit, name, path, error, &missing)) return false;
  out.reset();
  if (missing) return true;
  UnitState state;
  if (!describe(bus_.get(), name, path, state, error, Detail::identity)) return false;
  out = std::move(state);
  return true;
}

bool SystemdManager::unitPath(std::vector<std::string>& out, std::string& error) {
  Error e;
  char** raw = nullptr;
  const int r = sdBus()->sd_bus_get_property_strv(bus_.get(), kService, kManagerPath, kManager,
                                                  "UnitPath", &e.e, &raw);
  std::vector<std::string> folders;
  for (char** at = raw; at != nullptr && *at != nullptr; ++at) {
    folders.emplace_back(*at);
    std::free(*at);
  }
  std::free(static_cast<void*>(raw));
  if (r < 0) {
    error = "systemd did not say where it finds units: " + e.text(r);
    return false;
  }
  out = std::move(folders);
  return true;
}

bool SystemdManager::startUnit(const std::string& name, std::string& error) {
  return callOnUnit(bus_.get(), "StartUnit", name, error);
}

bool SystemdManager::stopUnit(const std::string& name, std::string& error) {
  return callOnUnit(bus_.get(), "StopUnit", name, error);
}

bool SystemdManager::reload(std::string& error) {
  Error e;
  sd_bus_message* raw = nullptr;
  const int r = sdBus()->sd_bus_call_method(bus_.get(), kService, kManagerPath, kManager, "Reload",
                                            &e.e, &raw, "");
  const Message reply(raw);
  if (r < 0) error = "systemd did not reload its units: " + e.text(r);
  return r >= 0;
}

}  // namespace host
