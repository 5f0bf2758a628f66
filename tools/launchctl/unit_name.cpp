#include "unit_name.h"

#include <cstddef>

namespace launchctl {
namespace {

constexpr std::string_view kSuffix = ".service";
// systemd's limit on a unit name, suffix included.
constexpr std::size_t kUnitNameMax = 255;
constexpr std::string_view kHex = "0123456789abcdef";

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool keptAsIs(char c, bool first) {
  if (c == '.') return !first;  // a leading dot would hide the unit's file
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
         c == '_';
}

int hexValue(char c) {
  const std::size_t at = kHex.find(c);
  return at == std::string_view::npos ? -1 : int(at);
}

}  // namespace

std::optional<std::string> unitNameFor(std::string_view label) {
  if (label.empty()) return std::nullopt;
  std::string name;
  for (std::size_t i = 0; i < label.size(); ++i) {
    const auto c = static_cast<unsigned char>(label[i]);
    if (isControl(c)) return std::nullopt;
    if (c == '/') {
      name += '-';
    } else if (keptAsIs(char(c), i == 0)) {
      name += char(c);
    } else {
      name += "\\x";
      name += kHex[c >> 4];
      name += kHex[c & 0xf];
    }
  }
  name += kSuffix;
  if (name.size() > kUnitNameMax) return std::nullopt;
  return name;
}

std::optional<std::string> labelOfUnit(std::string_view unitName) {
  if (!unitName.ends_with(kSuffix)) return std::nullopt;
  const std::string_view stem = unitName.substr(0, unitName.size() - kSuffix.size());
  std::string label;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    if (stem[i] == '-') {
      label += '/';
    } else if (i + 3 < stem.size() && stem.substr(i, 2) == "\\x" && hexValue(stem[i + 2]) >= 0 &&
               hexValue(stem[i + 3]) >= 0) {
      label += char(hexValue(stem[i + 2]) << 4 | hexValue(stem[i + 3]));
      i += 3;
    } else {
      label += stem[i];
    }
  }
  // Only a name that this label gives back is the unit of a job.
  if (unitNameFor(label) != unitName) return std::nullopt;
  return label;
}

}  // namespace launchctl
