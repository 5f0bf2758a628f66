// What crosses the parse child's pipes: frames, each a kind byte, the payload's length (4 bytes,
// little-endian) and the payload; and the records, one frame each, in which a whole dictionary
// travels. The helper's side decodes only this: no XML, every length checked, and a dictionary
// only within the limits a list keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/plist_value.h"

namespace host {

inline constexpr std::size_t kFrameHeaderBytes = 5;

// The frames of the answers that are no whole dictionary: strings, a string, a boolean, and a
// rewrite's XML or the word that it would not be faithful. Their kinds are the records' own
// where they mean the same.
inline constexpr char kStringFrame = 'S';
inline constexpr char kTrueFrame = 'Y';
inline constexpr char kFalseFrame = 'N';
inline constexpr char kRewriteFrame = 'X';
inline constexpr char kUnfaithfulFrame = 'U';
inline constexpr char kRewritableFrame = 'W';

void appendFrame(std::string& out, char kind, std::string_view payload = {});

// The frames at the front of a byte stream, one at a time.
class FrameReader {
 public:
  explicit FrameReader(std::string_view bytes) : bytes_(bytes) {}
  struct Frame {
    char kind;
    std::string_view payload;
  };
  // The next frame; nothing at the end or when the bytes do not hold a whole frame (malformed()
  // tells which).
  [[nodiscard]] std::optional<Frame> next();
  [[nodiscard]] bool malformed() const { return malformed_; }

 private:
  std::string_view bytes_;
  bool malformed_ = false;
};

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
