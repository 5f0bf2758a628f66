// The support folder, the version markers and the old startup item.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/lists/system_version.h"

namespace install {

// Systems from 10.7.0 on get the upgrade marker.
inline constexpr int32_t kUpgradeThreshold = 0x1070;

void createSupportFolder();
// "fileChecks": records the version text (UTF-8) the front-end passed.
void recordVersion(std::string_view versionText);
// "del-oldstartup"; "stopServerOld" ends with it too.
void removeOldStartupItem();

// Whether the version query succeeded with a value of at least 10.7.0, compared as a signed
// 32-bit number.
[[nodiscard]] bool passesUpgradeThreshold(host::VersionAnswer answer);

}  // namespace install
