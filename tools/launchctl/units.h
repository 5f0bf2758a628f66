// Jobs as systemd units: the loader's unit files under /run/systemd/system, and the units that
// are not the loader's and must never be replaced.
#pragma once

#include <string>
#include <vector>

#include "host/bus/systemd_units.h"
#include "job.h"
#include "unit_set.h"

namespace launchctl {

inline constexpr const char* kUnitFolder = "/run/systemd/system";
// The boot generator's output folder, where systemd has it write the units of the enabled jobs.
inline constexpr const char* kGeneratorFolder = "/run/systemd/generator";

// Whose unit a name is, from systemd's answer and the paths of the loader's own files of that
// name that are there (the one `load` writes, the one the boot generator wrote).
enum class UnitOwner { nobody, loader, other };
[[nodiscard]] UnitOwner ownerOf(const std::string& name, const host::UnitState& state,
                                const std::vector<std::string>& ownFiles);

class Units {
 public:
  // `folder`: where load writes unit files; `generated`: the boot generator's output.
  Units(host::SystemdManager& systemd, std::string folder, std::string generated)
      : systemd_(systemd), folder_(std::move(folder)), generated_(std::move(generated)) {}

  // Hands the job over: its unit files written (a unit of someone else's is refused) and
  // systemd made to read them, its sockets, timers and paths armed; started when `start`.
  [[nodiscard]] bool load(const Job& job, const std::string& listPath, bool start,
                          std::string& error);
  // Stops the job's units and removes their files; false with "Could not find specified
  // service" when the loader has no such unit.
  [[nodiscard]] bool unload(const std::string& unitName, std::string& error);
  [[nodiscard]] bool start(const std::string& unitName, std::string& error);
  [[nodiscard]] bool stop(const std::string& unitName, std::string& error);
  // systemd's state of a unit of the loader's; false when it has none of that name.
  [[nodiscard]] bool state(const std::string& unitName, host::UnitState& out, std::string& error);

 private:
  [[nodiscard]] std::string pathOf(const std::string& unitName) const;
  // The loader's files of that name that are there, load's first.
  [[nodiscard]] std::vector<std::string> ownFiles(const std::string& unitName) const;
  using Detail = host::SystemdManager::Detail;
  // Whether the unit is the loader's, with systemd's state of it in as much detail as asked.
  [[nodiscard]] bool isLoaders(const std::string& unitName, host::UnitState& state,
                               std::string& error, Detail detail = Detail::full);
  [[nodiscard]] bool lookBeforeWriting(const std::string& unitName, host::UnitState& state,
                                       std::string& error);
  [[nodiscard]] bool loadFile(const UnitFile& file, std::string& error);
  [[nodiscard]] bool loadTemplate(const UnitFile& file, std::string& error);
  [[nodiscard]] bool unloadOne(const std::string& unitName, std::string& error);
  [[nodiscard]] std::string jobUnit(const std::string& unitName) const;
  [[nodiscard]] bool readAgain(const std::string& unitName, host::UnitState& state,
                               std::string& error);

  host::SystemdManager& systemd_;
  std::string folder_;
  std::string generated_;
};

// Why an action could not be done on a job the loader does not have.
inline constexpr const char* kNoSuchService = "Could not find specified service";

}  // namespace launchctl
