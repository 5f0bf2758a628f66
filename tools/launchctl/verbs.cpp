#include "verbs.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "host/fs/files.h"
#include "host/fs/install_lock.h"
#include "job.h"
#include "lists.h"
#include "text.h"
#include "unit_name.h"
#include "unloaded.h"

namespace launchctl {
namespace {

constexpr const char* kUsageText =
    "usage: launchctl load [-w] [-F] PATH...\n"
    "       launchctl unload [-w] PATH...\n"
    "       launchctl start LABEL\n"
    "       launchctl stop LABEL\n"
    "       launchctl list [LABEL]\n"
    "       launchctl help | --version\n"
    "A PATH may be a folder of lists; -w records the job as enabled (load) or disabled\n"
    "(unload), -F loads a disabled job without recording it.\n";

void say(const std::string& line) { (void)std::fprintf(stderr, "launchctl: %s\n", line.c_str()); }

void sayAbout(const std::string& path, const std::string& line) {
  say(tools::terminalSafe(path) + ": " + line);
}

int usage() {
  (void)std::fputs(kUsageText, stderr);
  return kUsage;
}

struct Options {
  bool write = false;  // -w
  bool force = false;  // -F
  std::vector<std::string> paths;
};

std::optional<Options> parseOptions(std::span<const std::string_view> args, bool allowForce) {
  Options o;
  for (const std::string_view a : args) {
    if (a == "-w") {
      o.write = true;
    } else if (a == "-F" && allowForce) {
      o.force = true;
    } else if (a.starts_with('-')) {
      return std::nullopt;
    } else {
      o.paths.emplace_back(a);
    }
  }
  if (o.paths.empty()) return std::nullopt;
  return o;
}

struct Found {
  std::string path;
  Job job;
};

// Every job the PATHs name; `failed` when one was refused.
std::vector<Found> jobsAt(const std::vector<std::string>& paths, bool& failed) {
  std::vector<Found> found;
  for (const std::string& p : paths) {
    for (const std::string& list : listsAt(p)) {
      bool refused = false;
      if (std::optional<Job> job = jobAt(list, refused, sayAbout))
        found.push_back({list, std::move(*job)});
      failed = failed || refused;
    }
  }
  return found;
}

// The connection to systemd, made on first use.
class Systemd {
 public:
  explicit Systemd(const Paths& paths) : paths_(paths) {}
  Units* units() {
    if (!manager_ && !tried_) {
      tried_ = true;
      std::string error;
      manager_ = host::SystemdManager::connect(paths_.systemd, error);
      if (!manager_) say(error);
      if (manager_) units_.emplace(*manager_, paths_.unitFolder, paths_.generatorFolder);
    }
    return units_ ? &*units_ : nullptr;
  }

 private:
  const Paths& paths_;
  bool tried_ = false;
  std::optional<host::SystemdManager> manager_;
  std::optional<Units> units_;
};

// Records the jobs as enabled or disabled in `overrides`, the store as it was read, and writes
// the store.
bool recordOverrides(const Paths& paths, Overrides overrides, const std::vector<Found>& jobs,
                     bool disabled) {
  std::string problem;
  for (const Found& f : jobs) overrides.setDisabled(f.job.label, disabled);
  if (writeOverrides(paths.overrides, overrides, problem)) return true;
  say(problem);
  return false;
}

bool recordOverrides(const Paths& paths, const std::vector<Found>& jobs, bool disabled) {
  std::string problem;
  std::optional<Overrides> overrides = readOverrides(paths.overrides, problem);
  if (!overrides) {
    say(problem);
    return false;
  }
  return recordOverrides(paths, std::move(*overrides), jobs, disabled);
}

// "stopServer" starts unload -w for both of its lists at once: each would write the store as
// it read it, and the last would undo the first. Reading and writing happen under a lock.
std::optional<host::InstallLock> lockStore(const Paths& paths) {
  host::InstallLock lock = host::InstallLock::take(paths.lockFolder, "overrides.lock");
  if (lock.held()) return lock;
  say(std::string("cannot lock the override store (") + paths.lockFolder + "/overrides.lock)");
  return std::nullopt;
}

int load(std::span<const std::string_view> args, const Paths& paths) {
  const std::optional<Options> o = parseOptions(args, true);
  if (!o) return usage();
  bool failed = false;
  std::vector<Found> jobs = jobsAt(o->paths, failed);
  std::optional<host::InstallLock> lock;
  if (o->write && !(lock = lockStore(paths))) return kFailed;
  std::string problem;
  const std::optional<Overrides> overrides = readOverrides(paths.overrides, problem);
  if (!overrides) {
    say(problem);
    return kFailed;
  }
  if (!o->write && !o->force) {
    std::erase_if(jobs, [&](const Found& f) { return isDisabled(*overrides, f.job); });
  }
  if (jobs.empty()) {
    say("nothing found to load");
    return kFailed;
  }
  if (o->write && !recordOverrides(paths, *overrides, jobs, false)) failed = true;
  Systemd systemd(paths);
  for (const Found& f : jobs) {
    Units* units = systemd.units();
    std::string error;
    if (units == nullptr) return kFailed;
    if (!units->load(f.job, f.path, startsAtLoad(f.job), error)) {
      sayAbout(f.path, error);
      failed = true;
    } else {
      clearUnloaded(paths.lockFolder, f.job.unitName);
    }
  }
  return failed ? kFailed : 0;
}

int unload(std::span<const std::string_view> args, const Paths& paths) {
  const std::optional<Options> o = parseOptions(args, false);
  if (!o) return usage();
  bool failed = false;
  const std::vector<Found> jobs = jobsAt(o->paths, failed);
  if (jobs.empty()) {
    say("nothing found to unload");
    return kFailed;
  }
  // The lock's folder also holds the marks of the jobs unloaded since boot.
  const std::optional<host::InstallLock> lock = lockStore(paths);
  if (!lock) return kFailed;
  if (o->write && !recordOverrides(paths, jobs, true)) failed = true;
  Systemd systemd(paths);
  for (const Found& f : jobs) {
    Units* units = systemd.units();
    std::string error;
    if (units == nullptr) return kFailed;
    // A job that was not loaded is still disabled by -w, which is all that was asked.
    const bool unloaded = units->unload(f.job.unitName, error);
    if (!unloaded && (!o->write || error != kNoSuchService)) {
      sayAbout(f.path, error);
      failed = true;
    }
    if (unloaded) markUnloaded(paths.lockFolder, f.job.unitName);
  }
  return failed ? kFailed : 0;
}

std::optional<std::string> unitOfArgument(std::string_view label) {
  std::optional<std::string> unit = unitNameFor(label);
  if (!unit) say(tools::inQuotes(label) + ": " + kNoSuchService);
  return unit;
}

int startOrStop(std::span<const std::string_view> args, const Paths& paths, bool start) {
  if (args.size() != 1) return usage();
  const std::optional<std::string> unit = unitOfArgument(args[0]);
  if (!unit) return kFailed;
  Systemd systemd(paths);
  Units* units = systemd.units();
  if (units == nullptr) return kFailed;
  std::string error;
  if (start ? units->start(*unit, error) : units->stop(*unit, error)) return 0;
  say(tools::inQuotes(args[0]) + ": " + error);
  return kFailed;
}

std::string statusColumn(const host::UnitState& s) {
  constexpr int kExited = 1;  // CLD_EXITED; the others end by a signal
  if (s.exitCode == 0) return "0";
  return std::to_string(s.exitCode == kExited ? s.exitStatus : -s.exitStatus);
}

void printRow(const std::string& label, const host::UnitState& s) {
  const std::string pid = s.mainPid == 0 ? "-" : std::to_string(s.mainPid);
  (void)std::printf("%s\t%s\t%s\n", pid.c_str(), statusColumn(s).c_str(),
                    tools::terminalSafe(label).c_str());
}

// The labels of the loader's units, loaded or made at boot, in name order.
std::vector<std::string> loadedLabels(const Paths& paths) {
  std::vector<std::string> labels;
  for (const char* folder : {paths.unitFolder, paths.generatorFolder}) {
    const std::optional<std::vector<std::string>> names =
        host::listDirectory(host::openDirectory(folder));
    for (const std::string& name : names.value_or(std::vector<std::string>{})) {
      // A job that takes each connection has its socket and a template, not a service.
      const std::string service =
          name.ends_with(".socket") ? name.substr(0, name.size() - 7) + ".service" : name;
      if (std::optional<std::string> label = labelOfUnit(service)) labels.push_back(*label);
    }
  }
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

int list(std::span<const std::string_view> args, const Paths& paths) {
  if (args.size() > 1) return usage();
  std::vector<std::string> labels;
  if (args.empty()) {
    labels = loadedLabels(paths);
  } else {
    labels.emplace_back(args[0]);
  }
  Systemd systemd(paths);
  Units* units = systemd.units();
  if (units == nullptr) return kFailed;
  (void)std::printf("PID\tStatus\tLabel\n");
  for (const std::string& label : labels) {
    host::UnitState state;
    std::string error;
    const std::optional<std::string> unit = unitNameFor(label);
    if (unit && units->state(*unit, state, error)) {
      printRow(label, state);
    } else if (!args.empty()) {
      say(tools::inQuotes(label) + ": " + kNoSuchService);
      return kFailed;
    }
  }
  return 0;
}

}  // namespace

int run(std::span<const std::string_view> args, const Paths& paths) {
  if (args.empty()) return usage();
  const std::string_view verb = args[0];
  const std::span<const std::string_view> rest = args.subspan(1);
  if (verb == "load") return load(rest, paths);
  if (verb == "unload") return unload(rest, paths);
  if (verb == "start") return startOrStop(rest, paths, true);
  if (verb == "stop") return startOrStop(rest, paths, false);
  if (verb == "list") return list(rest, paths);
  if (verb == "help") {
    (void)std::fputs(kUsageText, stdout);
    return 0;
  }
  if (verb == "--version") {
    (void)std::printf("%s%s\n", kVersionBanner, QUON_VERSION);
    return 0;
  }
  say("unrecognized subcommand " + tools::inQuotes(verb));
  return usage();
}

}  // namespace launchctl
