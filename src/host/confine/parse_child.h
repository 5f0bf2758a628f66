// The unprivileged child that parses what the helper reads: bytes whose author may be anyone
// who could write the file, handed to parsers written in C. The child is a fork (no exec) of
// the helper, made once the libraries and converters it needs are loaded; it gets the bytes on
// one pipe and answers on another, and may do nothing else.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace host {

// What the child makes of the bytes: its answer, or nothing when they are no list it can read.
// It runs confined (see runParseChild) and may only compute, allocate and return.
using ParseJob = std::function<std::optional<std::string>(std::string bytes)>;

// The uid and gid the child runs as when the helper is root ("nobody" on Debian).
inline constexpr unsigned kParseChildId = 65534;

// 1, or more in the sanitizer build, whose code runs several times slower.
extern const unsigned kParseChildSlowdown;

struct ParseChildLimits {
  std::size_t maxAnswer;  // a longer answer counts as none
  std::chrono::milliseconds wall = std::chrono::seconds(10);
  unsigned cpuSeconds = 10;
  // Address space the child may map beyond what it inherits from the helper.
  std::size_t memory = std::size_t{512} << 20;
  // System calls beyond the child's own list. Only tests widen it, to look inside the child.
  std::vector<const char*> extraCalls = {};
};

// Runs `job` on `input` in a child and returns its answer. The child runs as kParseChildId
// when the helper is root (under the caller's ids otherwise), within `limits` (times
// kParseChildSlowdown for CPU and wall time), with no file access and no way out but its two
// pipe ends. Nothing comes back when no child could be made, or it did not answer within
// `limits.wall` (it is then killed), crashed, was killed, or answered malformed or over
// `limits.maxAnswer`.
[[nodiscard]] std::optional<std::string> runParseChild(std::string input, const ParseJob& job,
                                                       const ParseChildLimits& limits);

}  // namespace host
