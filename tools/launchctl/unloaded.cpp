#include "unloaded.h"

#include "host/fs/atomic_file.h"
#include "host/fs/entries.h"
#include "host/fs/remove_tree.h"

namespace launchctl {
namespace {

constexpr host::Mode kMarkMode = 0600;

std::string markOf(const std::string& folder, const std::string& unitName) {
  std::string path = folder;
  path.append("/").append(unitName).append(".unloaded");
  return path;
}

}  // namespace

void markUnloaded(const std::string& folder, const std::string& unitName) {
  // Without the mark a daemon-reload loads the job again, stopped: nothing worse.
  (void)host::writeFileAtomically(markOf(folder, unitName).c_str(), "", kMarkMode);
}

void clearUnloaded(const std::string& folder, const std::string& unitName) {
  const std::string mark = markOf(folder, unitName);
  if (host::entryExists(mark.c_str())) host::removeTree(mark.c_str());
}

bool isUnloaded(const std::string& folder, const std::string& unitName) {
  return host::entryExists(markOf(folder, unitName).c_str());
}

}  // namespace launchctl
