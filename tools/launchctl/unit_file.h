// The unit file of a job, as the loader puts it under /run/systemd/system: the key table's
// settings in systemd's words, every value quoted or escaped so that no byte of a list can add
// a setting of its own.
#pragma once

#include <string>
#include <string_view>

#include "job.h"

namespace launchctl {

// The first line of every unit file the loader writes, and only of those.
inline constexpr std::string_view kUnitFileMark = "# Made by launchctl (quon-launchctl) from ";

// The unit file of `job`, loaded from the list at `listPath`.
[[nodiscard]] std::string unitFileText(const Job& job, std::string_view listPath);

// Whether `text` is a unit file the loader wrote.
[[nodiscard]] bool isLoadersUnitFile(std::string_view text);

// One argument of ExecStart=, in double quotes: systemd's C escapes for the quote, the
// backslash and control bytes, and "%%" for a "%", which would name a specifier.
[[nodiscard]] std::string quotedArgument(std::string_view argument);

}  // namespace launchctl
