// The text of a list's leaf values, read as the platform reads it, and whether a rewrite keeps
// it: the writer prints integers in plain decimal, reals as the shortest exact decimal, dates
// in whole seconds. A value whose text a rewrite would change is still read, but marked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/base/plist_value.h"

namespace host {

template <class T>
struct LeafReading {
  T value{};
  bool faithful = false;  // the rewrite writes text that reads back as this value
};

// Plain decimal ("-" allowed, no "+", no leading zero but "0", no spaces) within -2^63 ...
// 2^64 - 1 is faithful. Other text is read leniently (spaces, "+", leading zeros, "0x" hex)
// and saturated at the range's ends; text that is no number at all reads as 0.
[[nodiscard]] LeafReading<PlistInteger> readIntegerText(std::string_view text);

// A decimal number with an optional fraction and exponent, or nan, inf, infinity (either
// sign), is faithful; anything else reads as what strtod makes of it, or 0.
[[nodiscard]] LeafReading<double> readRealText(std::string_view text);

// YYYY-MM-DDTHH:MM:SS, an optional fraction of a second, then Z; the seconds since 2001,
// rounded down. Nothing for any other text.
[[nodiscard]] std::optional<PlistDate> readDateText(std::string_view text);

// Base64, whitespace anywhere, "=" padding optional at the end. Nothing for other text.
[[nodiscard]] std::optional<std::string> readBase64Text(std::string_view text);

}  // namespace host
