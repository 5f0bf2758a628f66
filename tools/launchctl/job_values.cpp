#include "job_values.h"

#include <algorithm>
#include <limits>

#include "host/base/utf8.h"

namespace launchctl {
namespace {

bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace

using Problem = std::optional<std::string>;

std::optional<std::int64_t> asInteger(const host::PlistValue& v) {
  const auto* i = std::get_if<host::PlistInteger>(&v.value);
  if (i == nullptr) return std::nullopt;
  constexpr auto kMax = std::uint64_t(std::numeric_limits<std::int64_t>::max());
  if (i->negative)
    return i->magnitude > kMax + 1 ? std::nullopt
                                   : std::optional(-std::int64_t(i->magnitude - 1) - 1);
  return i->magnitude > kMax ? std::nullopt : std::optional(std::int64_t(i->magnitude));
}

Problem lineProblem(std::string_view s) {
  if (!host::isUtf8(s)) return "is not UTF-8 text";
  if (s.empty()) return "is empty";
  if (hasControlByte(s)) return "holds a control character";
  if (s.front() == ' ' || s.back() == ' ' || s.back() == '\\') {
    return "begins or ends with a space or a backslash";
  }
  return std::nullopt;
}

Problem pathProblem(std::string_view s) {
  if (!s.starts_with('/')) return "is not an absolute path";
  return lineProblem(s);
}

}  // namespace launchctl
