#include "units.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "host/fs/atomic_file.h"
#include "host/fs/file_status.h"
#include "host/fs/files.h"
#include "host/fs/remove_tree.h"
#include "unit_file.h"
#include "unit_set.h"

namespace launchctl {
namespace {

// Far above any unit file the loader writes; a larger file there is not its own.
constexpr std::size_t kUnitFileLimit = 1 << 20;
constexpr host::Mode kUnitFileMode = 0644;

}  // namespace

UnitOwner ownerOf(const std::string& name, const host::UnitState& state,
                  const std::vector<std::string>& ownFiles) {
  // An alias leads to another unit, which is never the loader's to replace.
  if (state.id != name) return UnitOwner::other;
  const bool fromOwnFile =
      std::find(ownFiles.begin(), ownFiles.end(), state.fragmentPath) != ownFiles.end();
  if (!ownFiles.empty() && (fromOwnFile || state.loadState == "not-found")) {
    return UnitOwner::loader;
  }
  if (state.loadState == "not-found" && state.fragmentPath.empty()) return UnitOwner::nobody;
  return UnitOwner::other;
}

std::string Units::pathOf(const std::string& unitName) const { return folder_ + "/" + unitName; }

std::vector<std::string> Units::ownFiles(const std::string& unitName) const {
  std::vector<std::string> own;
  for (const std::string& path : {pathOf(unitName), generated_ + "/" + unitName}) {
    const std::optional<std::string> text = host::readFile(path.c_str(), kUnitFileLimit);
    if (text && isLoadersUnitFile(*text)) own.push_back(path);
  }
  return own;
}

bool Units::isLoaders(const std::string& unitName, host::UnitState& state, std::string& error,
                      Detail detail) {
  const std::vector<std::string> own = ownFiles(unitName);
  if (own.empty()) {
    error = kNoSuchService;
    return false;
  }
  if (!systemd_.loadUnit(unitName, state, error, detail)) return false;
  if (ownerOf(unitName, state, own) != UnitOwner::loader) {
    error = kNoSuchService;
    return false;
  }
  return true;
}

// systemd takes a new unit file when it first looks for the unit; a unit it knew already
// needs a reload.
bool Units::readAgain(const std::string& unitName, host::UnitState& state, std::string& error) {
  if (!systemd_.loadUnit(unitName, state, error, Detail::identity)) return false;
  // A unit the boot generator made is read from its file until a reload finds load's.
  if (state.loadState != "not-found" && !state.needDaemonReload &&
      state.fragmentPath == pathOf(unitName)) {
    return true;
  }
  return systemd_.reload(error) && systemd_.loadUnit(unitName, state, error, Detail::identity);
}

// What systemd would make of `unitName` before the loader's file is written, asked without
// LoadUnit: that would make systemd read all its unit folders again whenever one of them changed
// (a unit file written or removed since), and it reads them once more after the write anyway.
// A unit it has in memory answers for itself; else a file or link of that name in one of its
// folders (a unit of someone else's, an alias, a mask), other than the loader's own, stands for
// the unit that LoadUnit would find.
bool Units::lookBeforeWriting(const std::string& unitName, host::UnitState& state,
                              std::string& error) {
  std::optional<host::UnitState> known;
  if (!systemd_.findUnit(unitName, known, error)) return false;
  if (known) {
    state = std::move(*known);
  } else {
    state = host::UnitState();
    state.id = unitName;
    state.loadState = "not-found";
  }
  if (state.loadState != "not-found" || !state.fragmentPath.empty()) return true;
  std::vector<std::string> folders;
  if (!systemd_.unitPath(folders, error)) return false;
  const std::vector<std::string> own = ownFiles(unitName);
  for (const std::string& folder : folders) {
    std::string path = folder;
    path.append("/").append(unitName);
    if (std::find(own.begin(), own.end(), path) != own.end()) continue;
    host::FileStatus entry;
    if (host::describePath(path.c_str(), host::Links::describe, entry) == 0) {
      state.loadState = "not loaded";
      state.fragmentPath = path;
      return true;
    }
  }
  return true;
}

bool Units::loadFile(const UnitFile& file, std::string& error) {
  const std::string& name = file.name;
  if (name.find("@.") != std::string::npos) return loadTemplate(file, error);
  host::UnitState before;
  if (!lookBeforeWriting(name, before, error)) return false;
  const UnitOwner owner = ownerOf(name, before, ownFiles(name));
  if (owner == UnitOwner::other) {
    error = "the unit " + name + " is not the loader's (" +
            (before.fragmentPath.empty() ? before.loadState : before.fragmentPath) +
            "); it is left as it is";
    return false;
  }
  const std::optional<std::string> old = host::readFile(pathOf(name).c_str(), kUnitFileLimit);
  host::UnitState after = before;
  if (old != file.text || before.loadState != "loaded" || before.needDaemonReload) {
    if (!host::writeFileAtomically(pathOf(name).c_str(), file.text, kUnitFileMode)) {
      error = "cannot write " + pathOf(name);
      return false;
    }
    if (!readAgain(name, after, error)) return false;
  }
  if (after.loadState != "loaded" || after.fragmentPath != pathOf(name)) {
    error = "systemd did not take the unit " + name + " (" + after.loadState + ")";
    host::removeTree(pathOf(name).c_str());
    return false;
  }
  return true;
}

// systemd loads a template only for an instance, never by its name: a file of that name that is
// not the loader's keeps it, and a new template is read by a reload.
bool Units::loadTemplate(const UnitFile& file, std::string& error) {
  const std::string path = pathOf(file.name);
  if (host::exists(path.c_str()) && ownFiles(file.name).empty()) {
    error = "the unit " + file.name + " is not the loader's (" + path + "); it is left as it is";
    return false;
  }
  if (host::readFile(path.c_str(), kUnitFileLimit) == file.text) return true;
  if (!host::writeFileAtomically(path.c_str(), file.text, kUnitFileMode)) {
    error = "cannot write " + path;
    return false;
  }
  return systemd_.reload(error);
}

bool Units::load(const Job& job, const std::string& listPath, bool start, std::string& error) {
  const std::vector<UnitFile> files = unitFilesOf(job, listPath);
  for (const UnitFile& f : files) {
    if (!loadFile(f, error)) return false;
  }
  // Sockets, timers and paths are armed at load, as launchd watches them from then on.
  for (std::size_t i = 1; i < files.size(); ++i) {
    if (!systemd_.startUnit(files[i].name, error)) return false;
  }
  return !start || acceptsEach(job) || systemd_.startUnit(job.unitName, error);
}

bool Units::unloadOne(const std::string& unitName, std::string& error) {
  host::UnitState state;
  if (!isLoaders(unitName, state, error)) return false;
  if (state.activeState != "inactive" && !systemd_.stopUnit(unitName, error)) return false;
  for (const std::string& path : ownFiles(unitName)) host::removeTree(path.c_str());
  return true;
}

bool Units::unload(const std::string& unitName, std::string& error) {
  bool found = false;
  // What starts the job goes first, so that nothing starts it again while it stops.
  for (const std::string_view kind : kTriggerKinds) {
    const std::string trigger = unitOfKind(unitName, kind);
    if (ownFiles(trigger).empty()) continue;
    found = true;
    if (!unloadOne(trigger, error)) return false;
  }
  const std::string templateName = unitOfKind(unitName, "@.service");
  for (const std::string& path : ownFiles(templateName)) {
    found = true;
    host::removeTree(path.c_str());
  }
  if (ownFiles(unitName).empty() && found) return true;
  return unloadOne(unitName, error);
}

// The unit that stands for the job: its service, or for a job that takes each connection,
// its socket.
std::string Units::jobUnit(const std::string& unitName) const {
  const std::string socket = unitOfKind(unitName, ".socket");
  return ownFiles(unitName).empty() && !ownFiles(socket).empty() ? socket : unitName;
}

bool Units::start(const std::string& serviceName, std::string& error) {
  const std::string unitName = jobUnit(serviceName);
  host::UnitState state;
  if (!isLoaders(unitName, state, error, Detail::identity)) return false;
  if (state.needDaemonReload && !readAgain(unitName, state, error)) return false;
  return systemd_.startUnit(unitName, error);
}

bool Units::stop(const std::string& serviceName, std::string& error) {
  const std::string unitName = jobUnit(serviceName);
  host::UnitState state;
  return isLoaders(unitName, state, error, Detail::identity) && systemd_.stopUnit(unitName, error);
}

bool Units::state(const std::string& unitName, host::UnitState& out, std::string& error) {
  return isLoaders(jobUnit(unitName), out, error);
}

}  // namespace launchctl
