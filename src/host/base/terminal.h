// The administrator's terminal: whether a standard stream is one, and a secret typed on it
// without echo.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "host/base/secret.h"

namespace host {

enum class Stream { input, output, error };

[[nodiscard]] bool isTerminal(Stream stream);

// Writes `prompt` to standard error and reads one line from the terminal on standard input
// with its echo off; the line end is not part of the secret. Nothing when the input ends
// before a line end, a read fails or the line is longer than `limit`. The terminal's settings
// come back afterwards, and also when SIGINT, SIGQUIT, SIGTERM or SIGHUP ends the process
// during the read.
[[nodiscard]] std::optional<Secret> readSecretWithoutEcho(std::string_view prompt,
                                                          std::size_t limit);

}  // namespace host
