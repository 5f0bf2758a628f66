// The helper's own executable, and the programs that sit beside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/base/fd.h"

namespace host {

// The path of the running program, as the kernel recorded it (/proc/self/exe); never argv[0].
[[nodiscard]] std::optional<std::string> ownExecutable();

// The path of the file `name` in the directory that holds the helper's own executable.
[[nodiscard]] std::optional<std::string> resourcePath(std::string_view name);

// An O_PATH descriptor of the regular file at the absolute `path`, when root alone can change
// what it runs: the file and every directory from it up to "/" are owned by root and are not
// writable by group or others, and none of them is a symbolic link. Invalid otherwise. The
// walk opens each name relative to the directory already checked, so a path swapped during
// the walk can never lead to an unchecked file; start the program through this descriptor.
[[nodiscard]] Fd openTrustedProgram(const std::string& path);
// Whether openTrustedProgram would open the program: the rule the helper applies before it
// runs one, for whoever only asks.
[[nodiscard]] bool isTrustedProgram(const std::string& path);

}  // namespace host
