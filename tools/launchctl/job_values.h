// The checks the key table makes of a list's values, shared by its readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/base/plist_value.h"

namespace launchctl {

// An integer that fits in 64 signed bits; nothing for any other value.
[[nodiscard]] std::optional<std::int64_t> asInteger(const host::PlistValue& v);

// What keeps a value from going into a unit file as it is, if anything: it must be one line,
// kept whole by systemd (which strips white space around a value and joins a line that ends in
// a backslash to the next).
[[nodiscard]] std::optional<std::string> lineProblem(std::string_view s);
// The same, for an absolute path.
[[nodiscard]] std::optional<std::string> pathProblem(std::string_view s);

}  // namespace launchctl
