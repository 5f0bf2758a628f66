#include "host/parser/plist_text.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace host {
namespace {

constexpr std::uint64_t kMaxMagnitude = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // of a negative integer

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The digits' value in `base`, saturated; nothing when a character is no digit of it.
std::optional<std::uint64_t> magnitudeOf(std::string_view digits, int base, bool& saturated) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  saturated = false;
  for (const char c : digits) {
    int digit = 0;
    if (isDigit(c)) {
      digit = c - '0';
    } else if (base == 16 && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')) {
      digit = (c | 0x20) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    const auto b = static_cast<std::uint64_t>(base);
    if (value > (kMaxMagnitude - static_cast<std::uint64_t>(digit)) / b) {
      saturated = true;
      value = kMaxMagnitude;
    } else if (!saturated) {
      value = value * b + static_cast<std::uint64_t>(digit);
    }
  }
  return value;
}

bool isPlainDecimal(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  for (const char c : text) {
    if (!isDigit(c)) return false;
  }
  return true;
}

std::size_t digitsAt(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && isDigit(text[end])) ++end;
  return end - at;
}

// [+-] (digits [. digits*] | . digits) [(e|E) [+-] digits]
bool isDecimalReal(std::string_view text) {
  std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  const std::size_t whole = digitsAt(text, i);
  i += whole;
  std::size_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    fraction = digitsAt(text, i + 1);
    i += 1 + fraction;
  }
  if (whole + fraction == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exponent = digitsAt(text, i);
    if (exponent == 0) return false;
    i += exponent;
  }
  return i == text.size();
}

bool isNamedReal(std::string_view text, double& value) {
  double sign = 1;
  std::string_view name = text;
  if (name.starts_with('+') || name.starts_with('-')) {
    sign = name[0] == '-' ? -1 : 1;
    name.remove_prefix(1);
  }
  if (name == "inf" || name == "infinity") {
    value = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  if (text == "nan") {
    value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  return false;
}

// Seconds since 2001-01-01 of a civil date in UTC (days from civil, proleptic Gregorian).
std::int64_t secondsSince2001(std::int64_t y, unsigned m, unsigned d, std::int64_t daySeconds) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t daysSince1970 = era * 146097 + static_cast<std::int64_t>(doe) - 719468;
  constexpr std::int64_t k2001 = 978307200;
  return daysSince1970 * 86400 + daySeconds - k2001;
}

unsigned daysIn(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// The number of `width` digits at `at`, or -1.
int fixedNumber(std::string_view text, std::size_t at, std::size_t width) {
  if (at + width > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (!isDigit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (isDigit(c)) return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

LeafReading<PlistInteger> readIntegerText(std::string_view text) {
  LeafReading<PlistInteger> out;
  const bool plain = isPlainDecimal(text);
  std::string_view rest = trimmed(text);
  const bool negative = rest.starts_with('-');
  if (negative || rest.starts_with('+')) rest.remove_prefix(1);
  int base = 10;
  if (rest.starts_with("0x") || rest.starts_with("0X")) {
    base = 16;
    rest.remove_prefix(2);
  }
  bool saturated = false;
  const std::optional<std::uint64_t> magnitude = magnitudeOf(rest, base, saturated);
  if (!magnitude) return out;
  const std::uint64_t limit = negative ? kMinMagnitude : kMaxMagnitude;
  const bool inRange = !saturated && *magnitude <= limit;
  out.value = {negative && *magnitude != 0, inRange ? *magnitude : limit};
  out.faithful = plain && inRange;
  return out;
}

LeafReading<double> readRealText(std::string_view text) {
  LeafReading<double> out;
  if (isNamedReal(text, out.value)) {
    out.faithful = true;
    return out;
  }
  const std::string copy(trimmed(text));
  const char* begin = copy.c_str();
  char* end = nullptr;
  const double value = std::strtod(begin, &end);
  if (end == begin) return out;
  out.value = value;
  out.faithful = isDecimalReal(text) && *end == '\0';
  return out;
}

std::optional<PlistDate> readDateText(std::string_view text) {
  // 2000-12-31T23:59:59Z
  if (text.size() < 20 || text.back() != 'Z') return std::nullopt;
  const int year = fixedNumber(text, 0, 4), month = fixedNumber(text, 5, 2),
            day = fixedNumber(text, 8, 2), hour = fixedNumber(text, 11, 2),
            minute = fixedNumber(text, 14, 2), second = fixedNumber(text, 17, 2);
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  if (static_cast<unsigned>(day) > daysIn(year, static_cast<unsigned>(month))) return std::nullopt;
  const std::string_view fraction = text.substr(19, text.size() - 20);
  if (!fraction.empty() &&
      (fraction[0] != '.' || fraction.size() < 2 || digitsAt(fraction, 1) != fraction.size() - 1)) {
    return std::nullopt;
  }
  // A fraction only ever lowers the whole second: the seconds are already rounded down.
  return PlistDate{secondsSince2001(year, static_cast<unsigned>(month), static_cast<unsigned>(day),
                                    hour * 3600 + minute * 60 + second)};
}

std::optional<std::string> readBase64Text(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t padding = 0;
  for (const char c : text) {
    if (isSpace(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int digit = base64Digit(c);
    if (digit < 0 || padding > 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  if (count == 1 || padding > 2) return std::nullopt;
  if (count == 2) out += static_cast<char>(bits >> 4);
  if (count == 3) {
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>(bits >> 2);
  }
  return out;
}

}  // namespace host
