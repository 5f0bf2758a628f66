// The text of one line for the local syslog socket, in the traditional BSD form.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "host/base/system_types.h"

namespace host {

enum class LogSeverity { err = 3, notice = 5, info = 6 };

// The longest line sent; a longer one is cut, so a hostile path cannot make a huge datagram.
inline constexpr std::size_t kMaxLogLine = 2048;

// `bytes` with every byte outside printable ASCII, and the backslash, written as \xNN, so that
// a path can neither forge a line end nor hide its own bytes.
[[nodiscard]] std::string escapeForLog(std::string_view bytes);

// "<PRI>Mmm dd hh:mm:ss quon-helper[PID]: MESSAGE" for facility authpriv, the time local, at
// most kMaxLogLine bytes. `message` is sent as it is: escape what came from outside first.
[[nodiscard]] std::string formatLogLine(LogSeverity severity, std::string_view message,
                                        std::time_t when, Pid pid);

}  // namespace host
