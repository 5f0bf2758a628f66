#include "host/lists/system_version.h"

#include <array>
#include <optional>
#include <string>

#include "host/lists/plist_child.h"

namespace host {
namespace {

// A run of decimal digits, saturated at `cap`; empty when there is no digit.
std::optional<unsigned> number(std::string_view digits, unsigned cap) {
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value >= cap ? cap : value * 10 + static_cast<unsigned>(c - '0');
  }
  return value > cap ? cap : value;
}

}  // namespace

VersionAnswer packSystemVersion(std::string_view version) {
  std::array<unsigned, 3> parts{0, 0, 0};
  constexpr std::array<unsigned, 3> kCaps{99, 9, 9};
  for (std::size_t i = 0;; ++i) {
    if (i == parts.size()) return {};
    const std::size_t dot = version.find('.');
    const std::optional<unsigned> n = number(version.substr(0, dot), kCaps[i]);
    if (!n) return {};
    parts[i] = *n;
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  const unsigned major = (parts[0] / 10) << 4 | (parts[0] % 10);
  return {0, static_cast<int32_t>(major << 8 | parts[1] << 4 | parts[2])};
}

VersionAnswer querySystemVersion(const char* versionPlist) {
  const std::optional<std::string> version = readStringValue(versionPlist, "ProductVersion");
  return version ? packSystemVersion(*version) : VersionAnswer{};
}

}  // namespace host
