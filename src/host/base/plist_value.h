// A property list's values as the parse child hands them over: a tree of plain C++ values that
// the root side can walk without parsing anything itself.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace host {

struct PlistValue;
struct PlistEntry;  // a key and its value, below

// A dictionary's entries in the order the list holds them; keys are unique. Its entry is a type
// of its own, not a std::pair: a pair of an incomplete type cannot be named inside the variant
// that holds it (clang's libstdc++ checks it).
using PlistDictionary = std::vector<PlistEntry>;
using PlistArray = std::vector<PlistValue>;

// An integer of the range a list may hold, -2^63 ... 2^64-1.
struct PlistInteger {
  bool negative = false;
  std::uint64_t magnitude = 0;
  friend bool operator==(const PlistInteger&, const PlistInteger&) = default;
};

// A date, in whole seconds since 2001-01-01 00:00:00 UTC, rounded down.
struct PlistDate {
  std::int64_t seconds = 0;
  friend bool operator==(const PlistDate&, const PlistDate&) = default;
};

// Bytes of a <data> value (a string is UTF-8 text, data is anything).
struct PlistData {
  std::string bytes;
  friend bool operator==(const PlistData&, const PlistData&) = default;
};

struct PlistValue {
  std::variant<PlistDictionary, PlistArray, std::string, PlistInteger, double, bool, PlistDate,
               PlistData>
      value;
  // Reals compare as doubles do: NaN equals nothing.
  friend bool operator==(const PlistValue&, const PlistValue&) = default;
};

struct PlistEntry {
  PlistEntry() = default;
  PlistEntry(std::string key, PlistValue value) : first(std::move(key)), second(std::move(value)) {}
  std::string first;
  PlistValue second;
  friend bool operator==(const PlistEntry&, const PlistEntry&) = default;
};

}  // namespace host
