#include "host/log/log_line.h"

#include <array>
#include <cstdio>

namespace host {
namespace {

constexpr int kFacilityAuthpriv = 10;
constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Mmm dd hh:mm:ss", the day padded with a space, month names in English whatever the locale.
std::string timestamp(std::time_t when) {
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) local = std::tm{};
  std::array<char, 32> text{};
  (void)std::snprintf(text.data(), text.size(), "%s %2d %02d:%02d:%02d",
                      kMonths.at(static_cast<std::size_t>(local.tm_mon % 12)), local.tm_mday,
                      local.tm_hour, local.tm_min, local.tm_sec);
  return text.data();
}

}  // namespace

std::string escapeForLog(std::string_view bytes) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      out += c;
      continue;
    }
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

std::string formatLogLine(LogSeverity severity, std::string_view message, std::time_t when,
                          Pid pid) {
  const int priority = kFacilityAuthpriv * 8 + static_cast<int>(severity);
  std::string line = "<" + std::to_string(priority) + ">" + timestamp(when) + " quon-helper[" +
                     std::to_string(pid) + "]: ";
  line += message;
  if (line.size() > kMaxLogLine) line.resize(kMaxLogLine);
  return line;
}

}  // namespace host
