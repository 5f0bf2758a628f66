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

// The mark and the list's path, the first line of each unit file of a job.
[[nodiscard]] std::string unitFileHead(std::string_view listPath);

// A value the key table checked to be one line, with "%" escaped as systemd reads it.
[[nodiscard]] std::string escapedValue(std::string_view value);

// The job's label as a unit's Description= shows it.
[[nodiscard]] std::string descriptionOf(const Job& job);

// Whether `text` is a unit file the loader wrote.
[[nodiscard]] bool isLoadersUnitFile(std::string_view text);

// One argument of ExecStart=, in double quotes: systemd's C escapes for the quote, the
// backslash and control bytes, and "%%" for a "%", which would name a specifier.
[[nodiscard]] std::string quotedArgument(std::string_view argument);

}  // namespace launchctl
