// The verbs of launchctl: load, unload, start, stop, list, help, --version.
#pragma once

#include <span>
#include <string_view>

#include "host/bus/systemd_units.h"
#include "override_store.h"
#include "units.h"

namespace launchctl {

// Where the loader keeps its state and finds systemd; tests point them into a scratch tree.
struct Paths {
  const char* overrides = kOverridesPath;
  const char* unitFolder = kUnitFolder;
  const char* generatorFolder = kGeneratorFolder;
  // The folder of the lock under which load -w and unload -w change the override store, and
  // of the marks of the jobs unloaded since boot.
  const char* lockFolder = "/run/quon-launchctl";
  host::SystemdAddresses systemd;
};

// The start of what --version prints; quon-doctor finds it in the program to tell this loader
// from another.
inline constexpr const char* kVersionBanner = "launchctl (quon-launchctl) ";

inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// Runs the command line after the program's name; the exit status.
[[nodiscard]] int run(std::span<const std::string_view> args, const Paths& paths);

}  // namespace launchctl
