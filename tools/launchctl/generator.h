// The boot generator: at boot and at every daemon-reload, systemd runs it before it reads the
// unit files, and it writes the units of every enabled job of /Library/LaunchDaemons into its
// output folder, as launchd loads them when the machine starts. It decides as `load` without
// -w or -F does (the override store, else the list's "Disabled"), refuses what `load`
// refuses, and a job that `load` would start is wanted by its target. It talks to no service:
// its messages go to the kernel log.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lists.h"
#include "override_store.h"
#include "units.h"

namespace launchctl {

inline constexpr const char* kDaemonsFolder = "/Library/LaunchDaemons";

struct GeneratorPaths {
  const char* overrides = kOverridesPath;
  const char* daemons = kDaemonsFolder;
  // Where unload marks the jobs unloaded since boot, which a daemon-reload leaves out.
  const char* unloaded = "/run/quon-launchctl";
  // Where load writes its units: a file there bearing the loader's mark is its own.
  const char* loaderUnits = kUnitFolder;
  // The other folders systemd reads units from; a unit there keeps its name, as `load`
  // refuses a label of a system unit.
  std::vector<std::string> unitFolders = {
      "/etc/systemd/system.control", "/run/systemd/system.control",
      "/run/systemd/transient",      "/run/systemd/generator.early",
      "/etc/systemd/system",         "/usr/local/lib/systemd/system",
      "/usr/lib/systemd/system",     "/lib/systemd/system"};
};

struct Generated {
  int jobs = 0;     // jobs whose units were written
  int skipped = 0;  // lists skipped, each with its message
};

// Writes the units into `output`; messages about a list go to `sayAbout`, others to `say`.
[[nodiscard]] Generated generate(const GeneratorPaths& paths, const std::string& output,
                                 const SayAbout& sayAbout,
                                 const std::function<void(const std::string&)>& say);

}  // namespace launchctl
