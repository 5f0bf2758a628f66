// Bytes as the administrator's tools show them: quoted, in hexadecimal, or made safe for a
// terminal, so that no byte of a name or secret chosen by someone else can steer it.
#pragma once

#include <string>
#include <string_view>

namespace tools {

[[nodiscard]] std::string hex(std::string_view bytes);
// In double quotes: printable ASCII as it is, a double quote or backslash after a backslash,
// every other byte as \xNN.
[[nodiscard]] std::string inQuotes(std::string_view bytes);
// Every byte outside 0x20-0x7e, and the backslash, as \xNN; the rest as it is.
[[nodiscard]] std::string terminalSafe(std::string_view bytes);
// A mode as four octal digits ("0644").
[[nodiscard]] std::string octalMode(unsigned mode);

}  // namespace tools
