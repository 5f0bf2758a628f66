/*
 * Renders raw bytes and file modes as plain ASCII text, one byte at a time and without regard to
 * any encoding.
 */
#include "text.h"

#include <cstdio>

namespace tools {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// The parameter is unsigned so that both halves index 0 to 15: 0x9b gives 9 and b, written \x9b.
void appendEscaped(std::string& out, unsigned char c) {
  out += {'\\', 'x', kDigits[c >> 4], kDigits[c & 15]};
}

}  // namespace

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

std::string inQuotes(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\')
      out += {'\\', char(c)};
    else if (c >= 0x20 && c < 0x7f)
      out += char(c);
    else
      appendEscaped(out, c);
  }
  return out + "\"";
}

std::string terminalSafe(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    // The backslash is escaped too, so a name that really contains the characters \x0a cannot pass
    // for a line break.
    if (c >= 0x20 && c < 0x7f && c != '\\')
      out += char(c);
    else
      appendEscaped(out, c);
  }
  return out;
}

std::string octalMode(unsigned mode) {
  // The mask leaves at most four octal digits, so the buffer holds them and the terminator; 04755
  // gives "4755".
  char text[8];
  (void)std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

}  // namespace tools
