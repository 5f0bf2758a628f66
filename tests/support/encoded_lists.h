// Property lists saved in the encodings other tools and editors write: one sample list with a
// value of every type, spelt in each encoding by hand (not through iconv, which the helper
// decodes with).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// The sample as UTF-8 text, its declaration naming `declared` (no declaration when empty). The
// Latin sample's characters all exist in ISO-8859-1, Windows-1252 and MacRoman; the full one
// adds the euro sign, CJK text and a character beyond the Basic Multilingual Plane. Both list
// "com.apple.ppp.l2tp" under "ActiveServers", so they serve as remote-access configurations
// too, and hold "Disabled" = true.
std::string sampleList(std::string_view declared, bool latinOnly);
// The sample's "Description" string, as UTF-8.
std::string sampleDescription(bool latinOnly);

struct EncodedList {
  std::string name;
  std::string bytes;
  bool readable;   // whether the platform's reader takes it
  bool latinOnly;  // the sample it holds: sampleList("UTF-8", latinOnly) once decoded
};
// UTF-8 with and without a mark or a declaration, UTF-16 and UTF-32 in both byte orders with and
// without a mark, ISO-8859-1, Windows-1252, MacRoman under each of its names, and two that do
// not decode: an unknown encoding, and a list declared UTF-8 whose bytes are Latin-1.
std::vector<EncodedList> encodedLists();
// The one of them with this name.
EncodedList encodedList(std::string_view name);

}  // namespace testing_support
