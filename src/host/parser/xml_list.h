// XML property lists read with libexpat, in time and memory linear in the text: expat expands
// the predefined entities and character references as it goes, and the values are built from
// its events, never from a tree of the document. A document type that declares any entity
// (internal ones can expand without bound, external ones name files or URLs) stops the reading
// at its declaration, before any limit is spent on it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "host/base/plist_value.h"
#include "host/parser/plist_limits.h"

namespace host {

// Loads libexpat now, and takes the salt of its hash tables from the kernel while the process
// may still ask for it; false when it cannot be loaded, and every XML list is then unreadable.
[[nodiscard]] bool loadXmlReader();

struct XmlList {
  PlistDictionary dictionary;
  // Every integer, real and date is text that the rewrite writes back with the same value.
  bool faithful = true;
};

// The top-level dictionary of a UTF-8 XML list within the limits of plist_limits.h; nothing
// when the text is no well-formed list of a dictionary, breaks a limit, declares an entity or
// holds a date or data that does not read. A key that a dictionary holds twice keeps its last
// value, as the platform's reader keeps it.
// `values` is the most values it may hold: a rewrite read back holds the one key and value that
// were added to a list at the limit.
[[nodiscard]] std::optional<XmlList> readXmlList(std::string_view text,
                                                 std::size_t values = kMaxPlistNodes);

}  // namespace host
