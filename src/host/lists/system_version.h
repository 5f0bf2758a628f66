// The system version query ('sysv'): the "ProductVersion" of the system's version list,
// packed as 0xMMmb in binary-coded decimal.
#pragma once

#include <cstdint>
#include <string_view>

namespace host {

inline constexpr int16_t kVersionQueryFailed = -5551;

struct VersionAnswer {
  int16_t status = kVersionQueryFailed;  // 0 is success
  int32_t value = 0;                     // valid only with status 0
};

// Reads the system's version list at `versionPlist`; a missing or malformed file or version
// gives kVersionQueryFailed.
[[nodiscard]] VersionAnswer querySystemVersion(const char* versionPlist);

// "10.7.2" gives 0x1072. A minor or bug-fix number above 9 counts as 9, a major number above
// 99 as 99; missing numbers count as 0. Anything but one to three dot-separated decimal numbers
// is malformed.
[[nodiscard]] VersionAnswer packSystemVersion(std::string_view productVersion);

}  // namespace host
