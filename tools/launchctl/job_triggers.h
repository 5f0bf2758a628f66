// The keys that start a job besides load (Sockets, inetdCompatibility, StartInterval,
// StartCalendarInterval, WatchPaths, QueueDirectories) and its resource limits, read into a
// Job. Each reader returns what is wrong with the value, or nothing; warnings name the parts of
// a value that are ignored.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/base/plist_value.h"
#include "job.h"

namespace launchctl {

using KeyProblem = std::optional<std::string>;

[[nodiscard]] KeyProblem readSockets(const host::PlistValue& v, Job& job,
                                     std::vector<std::string>& warnings);
[[nodiscard]] KeyProblem readInetd(const host::PlistValue& v, Job& job,
                                   std::vector<std::string>& warnings);
[[nodiscard]] KeyProblem readStartInterval(const host::PlistValue& v, Job& job);
[[nodiscard]] KeyProblem readCalendar(const host::PlistValue& v, Job& job);
[[nodiscard]] KeyProblem readPaths(const host::PlistValue& v, std::vector<std::string>& out);
enum class LimitKind { soft, hard };
[[nodiscard]] KeyProblem readLimits(const host::PlistValue& v, Job& job, LimitKind kind,
                                    std::vector<std::string>& warnings);

}  // namespace launchctl
