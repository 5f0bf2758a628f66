#include "install/support_folder.h"

#include <array>

#include "host/fs/atomic_file.h"
#include "host/fs/platform_folders.h"
#include "host/fs/remove_tree.h"
#include "host/lists/system_version.h"
#include "names.h"

namespace install {

using namespace names;

bool passesUpgradeThreshold(host::VersionAnswer answer) {
  return answer.status == 0 && answer.value >= kUpgradeThreshold;
}

void createSupportFolder() {
  // The product's own folder is made the way the system's are, below them.
  constexpr std::array<const char*, 1> kProductFolder{kSupportFolder};
  if (host::makeFolder(kApplicationSupport, kPlatformFolders) != 0) return;
  (void)host::makeFolder(kSupportFolder, kProductFolder);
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
