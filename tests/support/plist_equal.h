// Deep comparison of property-list values, for tests that check values, not bytes.
#pragma once

#include <plist/plist.h>

#include <optional>
#include <string>

namespace e2e {

// Equal types and values; dictionaries by key (order ignored), arrays in order; integers
// and dates as an XML list holds them (dates to the second).
bool plistEqual(plist_t a, plist_t b);

// The list in a file (XML or binary), or null; owned by the caller (plist_free).
plist_t parsePlistFile(const std::string& path);
plist_t parsePlistBytes(const std::string& bytes);

}  // namespace e2e
