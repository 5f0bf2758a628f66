// The lists a path names and the job of each, read as both load and the boot generator read
// them: the same folder walk, the same refusals, the same messages.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "job.h"

namespace launchctl {

// Where the messages about one list go: its path and the line.
using SayAbout = std::function<void(const std::string& path, const std::string& line)>;

// The lists `path` names: itself, or the lists in the folder it names (names ending in
// ".plist", not hidden), in name order.
[[nodiscard]] std::vector<std::string> listsAt(const std::string& path);

// The job of the list at `path`, its warnings and refusals said; nothing when it is missing or
// refused (`refused` then tells which).
[[nodiscard]] std::optional<Job> jobAt(const std::string& path, bool& refused, const SayAbout& say);

}  // namespace launchctl
