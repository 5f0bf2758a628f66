// The support folder, the version markers and the old startup item.
#pragma once

#include <string_view>

namespace install {

void createSupportFolder();
// "fileChecks": records the version text the front-end passes.
void recordVersion(std::string_view versionText);
// "del-oldstartup".
void removeOldStartupItem();

}  // namespace install
