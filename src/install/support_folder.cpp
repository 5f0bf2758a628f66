#include "install/support_folder.h"

#include "host/atomic_file.h"
#include "host/files.h"
#include "host/remove_tree.h"
#include "host/system_version.h"
#include "names.h"

namespace install {

using namespace names;

bool passesUpgradeThreshold(host::VersionAnswer answer) {
  return answer.status == 0 && answer.value >= kUpgradeThreshold;
}

void createSupportFolder() {
  if (!host::isDirectory(kSupportFolder)) host::createDirectories(kSupportFolder);
}

void recordVersion(std::string_view versionText) {
  const host::VersionAnswer answer = host::querySystemVersion(kSystemVersionPlist);
  // Both writes fail, silently, when the support folder is missing: it is not created here.
  (void)host::writeFileAtomically(kVersionFile, versionText, kSystemFileMode);
  if (passesUpgradeThreshold(answer)) {
    (void)host::writeFileAtomically(kUpgradeMarker, kUpgradeMarkerText, kSystemFileMode);
  }
}

void removeOldStartupItem() { host::removeFolder(kOldStartupItem); }

}  // namespace install
