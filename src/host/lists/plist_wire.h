// What crosses the parse child's pipes, all frames (host/base/frames.h): the requests (a question
// and the list's bytes), the kinds of the answers, and the records, one frame each, in which a
// whole dictionary travels. The helper's side decodes only this: no XML, every length checked,
// and a dictionary only within the limits a list keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/frames.h"
#include "host/base/plist_value.h"

namespace host {

// A request is two frames: the question, whose payload is the key it asks about, and then the
// list's bytes.
inline constexpr char kAskArrayStrings = 'a';
inline constexpr char kAskString = 's';
inline constexpr char kAskBoolForRewrite = 'b';
inline constexpr char kAskRewriteWithFalse = 'f';
inline constexpr char kAskRewriteWithTrue = 't';
inline constexpr char kAskDictionary = 'd';
inline constexpr char kListFrame = 'L';

// The frames of the answers that are no whole dictionary: strings, a string, a boolean, and a
// rewrite's XML or the word that it would not be faithful. Their kinds are the records' own
// where they mean the same.
inline constexpr char kStringFrame = 'S';
inline constexpr char kTrueFrame = 'Y';
inline constexpr char kFalseFrame = 'N';
inline constexpr char kRewriteFrame = 'X';
inline constexpr char kUnfaithfulFrame = 'U';
inline constexpr char kRewritableFrame = 'W';

// A dictionary's records, in the order of its entries, containers before what they hold.
void appendRecords(std::string& out, const PlistDictionary& dictionary);

// The most record bytes a dictionary within the limits takes.
[[nodiscard]] std::size_t maxRecordBytes();

// Builds a dictionary from its records, one at a time.
class RecordDecoder {
 public:
  // False when the record breaks the order of a dictionary's records or the limits.
  [[nodiscard]] bool take(char kind, std::string_view payload);
  // Whether the top-level dictionary has ended.
  [[nodiscard]] bool complete() const { return done_; }
  [[nodiscard]] PlistDictionary result();

 private:
  // The value added to the innermost open container; null when it may not go there.
  PlistValue* add(PlistValue value);
  [[nodiscard]] bool leaf(char kind, std::string_view payload);

  PlistValue top_;
  std::vector<PlistValue*> path_;  // the open containers, the top first
  std::optional<std::string> key_;
  bool done_ = false;
  std::size_t values_ = 0;
  std::size_t payload_ = 0;
};

}  // namespace host
