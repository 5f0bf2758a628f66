#include "units.h"

#include <optional>
#include <vector>

#include "host/fs/atomic_file.h"
#include "host/fs/file_status.h"
#include "host/fs/files.h"
#include "host/fs/remove_tree.h"
#include "unit_file.h"

namespace launchctl {
namespace {

// Far above any unit file the loader writes; a larger file there is not its own.
constexpr std::size_t kUnitFileLimit = 1 << 20;
constexpr host::Mode kUnitFileMode = 0644;

}  // namespace

UnitOwner ownerOf(const std::string& name, const host::UnitState& state, const std::string& ownPath,
                  bool ownFileThere) {
  // An alias leads to another unit, which is never the loader's to replace.
  if (state.id != name) return UnitOwner::other;
  if (ownFileThere && (state.fragmentPath == ownPath || state.loadState == "not-found")) {
    return UnitOwner::loader;
  }
  if (state.loadState == "not-found" && state.fragmentPath.empty()) return UnitOwner::nobody;
  return UnitOwner::other;
}

std::string Units::pathOf(const std::string& unitName) const { return folder_ + "/" + unitName; }

bool Units::ownFileThere(const std::string& unitName) const {
  const std::optional<std::string> text = host::readFile(pathOf(unitName).c_str(), kUnitFileLimit);
  return text && isLoadersUnitFile(*text);
}

bool Units::isLoaders(const std::string& unitName, host::UnitState& state, std::string& error,
                      Detail detail) {
  if (!ownFileThere(unitName)) {
    error = kNoSuchService;
    return false;
  }
  if (!systemd_.loadUnit(unitName, state, error, detail)) return false;
  if (ownerOf(unitName, state, pathOf(unitName), true) != UnitOwner::loader) {
    error = kNoSuchService;
    return false;
  }
  return true;
}

// systemd takes a new unit file when it first looks for the unit; a unit it knew already
// needs a reload.
bool Units::readAgain(const std::string& unitName, host::UnitState& state, std::string& error) {
  if (!systemd_.loadUnit(unitName, state, error, Detail::identity)) return false;
  if (state.loadState != "not-found" && !state.needDaemonReload) return true;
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
  for (const std::string& folder : folders) {
    std::string path = folder;
    path.append("/").append(unitName);
    if (path == pathOf(unitName) && ownFileThere(unitName)) continue;
    host::FileStatus entry;
    if (host::describePath(path.c_str(), host::Links::describe, entry) == 0) {
      state.loadState = "not loaded";
      state.fragmentPath = path;
      return true;
    }
  }
  return true;
}

bool Units::load(const Job& job, const std::string& listPath, bool start, std::string& error) {
  const std::string& name = job.unitName;
  host::UnitState before;
  if (!lookBeforeWriting(name, before, error)) return false;
  const UnitOwner owner = ownerOf(name, before, pathOf(name), ownFileThere(name));
  if (owner == UnitOwner::other) {
    error = "the unit " + name + " is not the loader's (" +
            (before.fragmentPath.empty() ? before.loadState : before.fragmentPath) +
            "); it is left as it is";
    return false;
  }
  const std::string text = unitFileText(job, listPath);
  const std::optional<std::string> old = host::readFile(pathOf(name).c_str(), kUnitFileLimit);
  host::UnitState after = before;
  if (old != text || before.loadState != "loaded" || before.needDaemonReload) {
    if (!host::writeFileAtomically(pathOf(name).c_str(), text, kUnitFileMode)) {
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
  return !start || systemd_.startUnit(name, error);
}

bool Units::unload(const std::string& unitName, std::string& error) {
  host::UnitState state;
  if (!isLoaders(unitName, state, error)) return false;
  if (state.activeState != "inactive" && !systemd_.stopUnit(unitName, error)) return false;
  host::removeTree(pathOf(unitName).c_str());
  return true;
}

bool Units::start(const std::string& unitName, std::string& error) {
  host::UnitState state;
  if (!isLoaders(unitName, state, error, Detail::identity)) return false;
  if (state.needDaemonReload && !readAgain(unitName, state, error)) return false;
  return systemd_.startUnit(unitName, error);
}

bool Units::stop(const std::string& unitName, std::string& error) {
  host::UnitState state;
  return isLoaders(unitName, state, error, Detail::identity) && systemd_.stopUnit(unitName, error);
}

bool Units::state(const std::string& unitName, host::UnitState& out, std::string& error) {
  return isLoaders(unitName, out, error);
}

}  // namespace launchctl
