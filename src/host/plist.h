// Property lists read from disk and written back as XML. An unreadable list is an empty
// handle: every question on it answers no, every change and write does nothing.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <plist/plist.h>

namespace host {

// libplist is loaded by the first list that is read (see plist.cpp); a node is freed through
// that library.
struct PlistFree {
  void operator()(plist_t node) const;
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

class Plist {
 public:
  Plist() = default;
  // The file's top-level dictionary, XML or binary; empty when the file is missing,
  // unreadable, larger than 16 MiB, nested deeper than 512 levels, holds no dictionary, or
  // has a dictionary anywhere that holds one key twice (binary lists can), and when libplist
  // cannot be loaded.
  [[nodiscard]] static Plist readDictionary(const char* path);
  // The same for bytes already in memory.
  [[nodiscard]] static Plist fromBytes(std::string_view bytes);

  [[nodiscard]] bool valid() const { return root_ != nullptr; }
  // Whether the array under `key` holds a string equal to `value` (exact, whole string).
  [[nodiscard]] bool arrayHasString(const char* key, std::string_view value) const;
  // The string under `key`, when there is one.
  [[nodiscard]] std::optional<std::string> string(const char* key) const;
  // Adds the key, or replaces its value; every other key stays as it is.
  void setBool(const char* key, bool value);
  // The list as an XML property list.
  [[nodiscard]] std::optional<std::string> toXml() const;
  // Writes the list as XML, atomically: owner root, group wheel, `mode`.
  void writeTo(const char* path, mode_t mode) const;

  [[nodiscard]] plist_t get() const { return root_.get(); }

 private:
  explicit Plist(plist_t root) : root_(root) {}
  PlistPtr root_;
};

}  // namespace host
