// A second reading of an XML list, which a rewrite's faithfulness is checked against: libxml2's
// streaming reader and leaf texts read by code of its own, so that a fault of the main reader
// (xml_list.h, plist_text.h) does not show up in both readings alike and pass unseen.
// It only ever reads text the main reader has accepted, within the limits.
#pragma once

#include <optional>
#include <string_view>

#include "host/base/plist_value.h"

namespace host {

// Loads libxml2 now (the parse child can load nothing); false when it cannot be loaded, and
// no list is then rewritten.
[[nodiscard]] bool loadIndependentReader();

// The top-level dictionary of UTF-8 XML list text: integers only in plain decimal within
// -2^63 ... 2^64 - 1, reals only in decimal or as nan and inf, dates in whole seconds rounded
// down, a key held twice keeping its last value. Nothing for any other text, or a reference to
// a declared entity; no document type or entity outside the text is ever read.
[[nodiscard]] std::optional<PlistDictionary> readListIndependently(std::string_view text);

}  // namespace host
