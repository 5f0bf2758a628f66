#include "units.h"

#include <algorithm>
#include <optional>

#include "host/fs/atomic_file.h"
#include "host/fs/files.h"
#include "host/fs/remove_tree.h"
#include "unit_file.h"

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

bool Units::load(const Job& job, const std::string& listPath, bool start, std::string& error) {
  const std::string& name = job.unitName;
  host::UnitState before;
  if (!systemd_.loadUnit(name, before, error, Detail::identity)) return false;
  const UnitOwner owner = ownerOf(name, before, ownFiles(name));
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
  for (const std::string& path : ownFiles(unitName)) host::removeTree(path.c_str());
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
