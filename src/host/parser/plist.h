// Property lists read from disk and written back as XML. An unreadable list is an empty
// handle: every question on it answers no, every change and write does nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <plist/plist.h>

#include "host/base/plist_value.h"

namespace host {

// libplist is loaded by the first list that is read (see plist.cpp); a node is freed through
// that library.
struct PlistFree {
  void operator()(plist_t node) const;
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Whether a list is read through a symbolic link at its path. A list that will be written back
// is not: its rewrite would put the content of the link's target, perhaps a file only root may
// read, into a new file of the list's own permissions.
enum class AtLink { follow, refuse };

// Loads libplist now instead of at the first list; false when it cannot be loaded, and every
// list is then unreadable.
[[nodiscard]] bool loadLibplist();

// The bytes of the list file at `path`, read with the checks a list needs before it is
// parsed: a regular file (never a FIFO that would block), not a link at the last name where
// `atLink` refuses one, of at most 16 MiB, that does not change while it is read.
[[nodiscard]] std::optional<std::string> readListFile(const char* path, AtLink atLink);

// Whether two dictionaries hold the same entries in the same order, reals compared by value
// (NaN equal to NaN) and everything else exactly.
[[nodiscard]] bool sameListValues(const PlistDictionary& a, const PlistDictionary& b);

class Plist {
 public:
  Plist() = default;
  // The top-level dictionary of a list file's bytes (readListFile), parsed where they are:
  // binary, or XML in any encoding a byte-order mark, the layout of "<?xml" or the declaration
  // names (see xml_decoding.h). Empty when the bytes are empty or larger than 16 MiB once
  // decoded, nested deeper than 512 levels, hold more than kMaxPlistNodes values or strings and
  // data of more than 16 MiB (a shared binary object counted each time it is referred to), hold
  // no dictionary, or have a dictionary anywhere that holds one key twice (binary lists can),
  // and when libplist cannot be loaded.
  [[nodiscard]] static Plist fromOwnedBytes(std::string bytes);

  // The strings of the array under `key`, in order, other values left out; none when `key`
  // holds no array.
  [[nodiscard]] std::vector<std::string> arrayStrings(const char* key) const;
  // The string under `key`, when there is one.
  [[nodiscard]] std::optional<std::string> stringValue(const char* key) const;
  // The boolean under `key`, when there is one.
  [[nodiscard]] std::optional<bool> booleanValue(const char* key) const;
  // The whole top-level dictionary as plain values; nothing when the list is unreadable or holds
  // a value whose text does not say it exactly (see plist_text.h), or a binary integer that
  // libplist does not tell apart from a negative one.
  [[nodiscard]] std::optional<PlistDictionary> dictionary() const;
  // Adds the key, or replaces its value; every other key stays as it is.
  void setBool(const char* key, bool value);
  // The list as the XML property list a rewrite writes: UTF-8 under a UTF-8 declaration. Empty
  // unless every value of the list was read exactly, an independent reading of the original
  // text finds the same values, and that text holds only characters XML allows, reads back to
  // the same values and is at most 16 MiB (a larger rewrite would be a list
  // no reader here takes).
  [[nodiscard]] std::optional<std::string> toXml();

  [[nodiscard]] bool valid() const { return root_.has_value(); }

 private:
  [[nodiscard]] static Plist parse(std::string bytes);
  // Whether the independent reading of the original text (independent_reading.h) finds the
  // values this list was read with; asked once, before the first change. A binary list was read
  // by libplist, whose reading is independent already.
  [[nodiscard]] bool agreesWithOriginal();

  std::optional<PlistDictionary> root_;
  // Every value's text is one the rewrite writes back with the same value (see plist_text.h).
  bool faithful_ = true;
  // The decoded text of an XML list, until the independent reading has been compared.
  std::string original_;
  std::optional<bool> agrees_;
};

}  // namespace host
