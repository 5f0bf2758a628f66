// The helper's settings file: `key = value` lines, `#` to the line's end a comment. Its one key
// is `log`; an unknown key or value is ignored.
#pragma once

#include <string_view>

#include "host/log/log.h"

namespace host {

// The largest settings file read; a larger one is ignored as a whole.
inline constexpr long kMaxSettingsSize = 64 * 1024;

// The level the text asks for: the last valid `log` line's, else off.
[[nodiscard]] LogLevel parseLogLevel(std::string_view settings);

// The level of the settings file `name` in `folder`, or off unless the folder is a real folder
// (not a link) of root's that group and others cannot write, and the file a regular file (not
// a link) of root's that group and others cannot write, of at most kMaxSettingsSize bytes.
[[nodiscard]] LogLevel readLogLevel(const char* folder, const char* name);

}  // namespace host
