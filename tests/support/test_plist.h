// Property lists in tests: parsed with libplist directly, compared by value, and the list a
// service command makes of another.
#pragma once

#include <memory>
#include <string>

#include <plist/plist.h>

namespace testing_support {

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistHandle = std::unique_ptr<void, PlistFree>;

// The list in the bytes or the file (XML or binary); empty when it does not parse.
PlistHandle parsePlist(const std::string& bytes);
PlistHandle readPlist(const std::string& path);

// Equal types and values; dictionaries by key (order ignored), arrays in order; integers
// and dates as an XML list holds them (dates to the second).
bool plistEqual(plist_t a, plist_t b);

// What "startServer" (false) or "stopServer" (true) makes of a launch-daemon list: the
// original with "Disabled" set.
PlistHandle withDisabled(plist_t original, bool disabled);
PlistHandle withDisabled(const std::string& originalBytes, bool disabled);

// Whether `bytes` is the list a rewrite makes: XML, equal to `expected`.
bool isRewrite(const std::string& bytes, plist_t expected);

// The "Disabled" value of the list in a file: "true" or "false"; "none" when the key is
// missing, "not a boolean", or "unreadable" when the file holds no dictionary.
std::string disabledValue(const std::string& path);

}  // namespace testing_support
