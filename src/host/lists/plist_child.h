// The property-list questions the commands ask, each answered by the parse child
// (parse_child.h): the helper reads the file with the checks of readListFile (plist.h), the
// child alone decodes and parses its bytes, and the helper checks the answer's length and
// writes what comes back. A list the child gives no answer for, because it is unreadable or
// because the child failed or could not be made, answers as an unreadable list does.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/base/plist_value.h"
#include "host/base/system_types.h"
#include "host/confine/parse_child.h"
#include "host/fs/untrusted_file.h"

namespace host {

// The strings of the array under `key` of the list at `path` (links followed), in their
// order, other values left out; none when the list is unreadable or `key` holds no array.
[[nodiscard]] std::vector<std::string> readArrayStrings(const char* path, const char* key);

// The same, but nothing when the list itself is unreadable: a readable list without such an
// array gives an empty one.
[[nodiscard]] std::optional<std::vector<std::string>> readArrayStringsIfReadable(const char* path,
                                                                                 const char* key);

// The string under `key` of the list at `path` (links followed), when there is one.
[[nodiscard]] std::optional<std::string> readStringValue(const char* path, const char* key);

// The list at `path` with `key` set to `value` and every other key kept, written back as
// Plist::toXml makes it, owner root, with the list's group and the list's permission bits
// that `modeMask` keeps. A link at the path, an unreadable list, or one whose rewrite would not
// be faithful is left byte for byte.
void rewriteWithBool(const char* path, const char* key, bool value, Mode modeMask);

// What rewriteWithBool would find in the list at `path`, asked without writing: nothing when
// the list is unreadable (a link at the path among them); else the boolean under `key`, when
// there is one, and whether its rewrite with either value would be faithful, so that it would
// be written.
struct BoolForRewrite {
  std::optional<bool> value;
  bool rewritable = false;
};
[[nodiscard]] std::optional<BoolForRewrite> readBoolForRewrite(const char* path, const char* key);

// The top-level dictionary of the list at `path` (a link at the last name is not followed),
// whole, with the owner, group and mode of the file it was read from (the same descriptor).
// A link, folder, FIFO or device at the path is notRegular, and `file` then describes it.
// Unreadable is what the other questions take for an unreadable list, and also a list that
// holds a value the child cannot hand over exactly (see Plist::dictionary).
struct WholeList {
  enum class Status { read, missing, notRegular, unreadable };
  Status status = Status::unreadable;
  FileOwnership file;          // set unless missing
  PlistDictionary dictionary;  // set when read
};
[[nodiscard]] WholeList readWholeList(const char* path);

// The same questions, asked of one parse child kept for list after list: for a command that
// reads several lists in a row. Each function above is a session of one question. The child is
// made by the first question and ends with the session; one that fails is replaced, and one
// made before a list's converter was opened or, for a rewrite, before the independent reader
// was loaded, makes way for a new child that has it.
class ListSession {
 public:
  // Whether lists will be rewritten: the independent reader is then loaded before the first
  // child is made, which can then check every rewrite.
  enum class Rewrites { no, yes };
  explicit ListSession(Rewrites rewrites = Rewrites::no,
                       unsigned requestsPerChild = kRequestsPerChild);

  [[nodiscard]] std::vector<std::string> readArrayStrings(const char* path, const char* key);
  [[nodiscard]] std::optional<std::vector<std::string>> readArrayStringsIfReadable(const char* path,
                                                                                   const char* key);
  [[nodiscard]] std::optional<std::string> readStringValue(const char* path, const char* key);
  void rewriteWithBool(const char* path, const char* key, bool value, Mode modeMask);
  [[nodiscard]] std::optional<BoolForRewrite> readBoolForRewrite(const char* path, const char* key);
  [[nodiscard]] WholeList readWholeList(const char* path);

  // Ends the child now rather than with the session.
  void end() { child_.end(); }

 private:
  // What the child was made with, or would be made with now.
  struct Loaded {
    std::size_t converters = 0;
    bool independentReader = false;
    bool operator==(const Loaded&) const = default;
  };
  enum class Purpose { read, rewrite };
  [[nodiscard]] std::optional<std::string> askAbout(const char* path,
                                                    std::optional<std::string> bytes, char question,
                                                    std::string_view key, std::size_t maxAnswer,
                                                    Purpose purpose);
  // A rewrite's list is read without following a link at its path.
  [[nodiscard]] std::optional<std::string> ask(const char* path, Purpose purpose, char question,
                                               std::string_view key, std::size_t maxAnswer);
  [[nodiscard]] bool prepare(std::string_view bytes, Purpose purpose);
  void startBeforeReading(const char* path, Purpose purpose);

  ParseChildSession child_;
  unsigned requestsPerChild_;
  Loaded loaded_;       // by this session, so far
  Loaded childLoaded_;  // when the running child was made
};

}  // namespace host
