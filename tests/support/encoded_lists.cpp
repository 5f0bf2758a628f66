/*
 * Builds one sample property list as UTF-8 text and turns it into other encodings with plain
 * arithmetic and two lookup tables. The text from sampleList is split into characters by
 * codePoints, which utf16, utf32 and singleByte then write out in their own form. encodedLists
 * puts byte order marks in front where a row wants one and pairs the bytes with the expected
 * verdict. Rows are built afresh on each call from the constants below, so those must be
 * initialised before the first call.
 */
#include "encoded_lists.h"

#include <cstdint>
#include <cstdlib>
#include <map>

namespace testing_support {
namespace {

// The input must be well-formed UTF-8: the lead byte alone decides how many bytes are consumed,
// and the inner loop does not compare i with the size. Empty input gives no characters.
std::vector<char32_t> codePoints(std::string_view utf8) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i++]);
    const int extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
    // three following bytes. For the euro sign, E2 82 AC, the lead gives 2, then 0x82, then
    // 0x20AC.
    char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 0; k < extra; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i++]) & 0x3F);
    out.push_back(c);
  }
  return out;
}

void putUnit(std::string& out, uint32_t unit, int bytes, bool bigEndian) {
  for (int k = 0; k < bytes; ++k) {
    // For 0x20AC in two bytes, big-endian shifts by 8 then 0 and writes 20 AC; little-endian
    // shifts by 0 then 8 and writes AC 20.
    const int shift = 8 * (bigEndian ? bytes - 1 - k : k);
    out += static_cast<char>((unit >> shift) & 0xFF);
  }
}

std::string utf16(std::string_view utf8, bool bigEndian) {
  std::string out;
  for (char32_t c : codePoints(utf8)) {
    if (c < 0x10000) {
      putUnit(out, c, 2, bigEndian);
    } else {
      // A character past 0xFFFF needs a surrogate pair, each half carrying ten bits. U+1F600
      // leaves 0xF600, which gives 0xD83D and 0xDE00. The high half comes first in both byte
      // orders; only the bytes within a unit swap.
      putUnit(out, 0xD800 + ((c - 0x10000) >> 10), 2, bigEndian);
      putUnit(out, 0xDC00 + ((c - 0x10000) & 0x3FF), 2, bigEndian);
    }
  }
  return out;
}

std::string utf32(std::string_view utf8, bool bigEndian) {
  std::string out;
  for (char32_t c : codePoints(utf8)) putUnit(out, c, 4, bigEndian);
  return out;
}

// One byte a character; `high` maps the characters above U+007F that the Latin sample holds.
std::string singleByte(std::string_view utf8, const std::map<char32_t, unsigned char>& high) {
  std::string out;
  for (char32_t c : codePoints(utf8)) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const auto it = high.find(c); it != high.end()) {
      out += static_cast<char>(it->second);
    } else {
      std::abort();  // not a character of the Latin sample
    }
  }
  return out;
}

// ISO-8859-1 and Windows-1252 agree on every letter of the Latin sample.
const std::map<char32_t, unsigned char> kLatin1{{U'é', 0xE9}, {U'ï', 0xEF}, {U'ç', 0xE7},
                                                {U'ö', 0xF6}, {U'ß', 0xDF}, {U'ñ', 0xF1},
                                                {U'à', 0xE0}};
// The same seven letters at other byte values, hence a second table. A new accented letter in the
// Latin sample needs an entry in both maps, or singleByte aborts.
const std::map<char32_t, unsigned char> kMacRoman{{U'é', 0x8E}, {U'ï', 0x95}, {U'ç', 0x8D},
                                                  {U'ö', 0x9A}, {U'ß', 0xA7}, {U'ñ', 0x96},
                                                  {U'à', 0x88}};

const std::string kUtf8Mark = "\xEF\xBB\xBF";
const std::string kUtf16LeMark = "\xFF\xFE";
const std::string kUtf16BeMark = "\xFE\xFF";
// The explicit length keeps the zero bytes. Built from a plain C string, this mark would stop
// after FF FE and equal the UTF-16LE one, and the big-endian mark would be empty.
const std::string kUtf32LeMark = std::string("\xFF\xFE\0\0", 4);
const std::string kUtf32BeMark = std::string("\0\0\xFE\xFF", 4);

}  // namespace

// The longer text reaches paths the accented letters do not: three-byte sequences, and a four-byte
// one that becomes a surrogate pair in UTF-16.
std::string sampleDescription(bool latinOnly) {
  return latinOnly ? "Café, naïve façade, Größe, señor, à la carte"
                   : "Café, naïve façade, Größe, señor, à la carte; 5 € 日本語 😀";
}

// The result is UTF-8 whatever `declared` says; the name is only pasted into the declaration,
// unescaped, and the caller must re-encode to match it.
std::string sampleList(std::string_view declared, bool latinOnly) {
  std::string xml;
  if (!declared.empty()) {
    xml += "<?xml version=\"1.0\" encoding=\"" + std::string(declared) + "\"?>\n";
  }
  return xml +
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "\t<key>Label</key>\n\t<string>com.brindlex.ppp.l2tp</string>\n"
         "\t<key>Description</key>\n\t<string>" +
         sampleDescription(latinOnly) +
         "</string>\n"
         "\t<key>Créé</key>\n\t<date>2011-07-20T12:34:56Z</date>\n"
         "\t<key>Données</key>\n\t<data>AAEC/f7/</data>\n"
         "\t<key>Count</key>\n\t<integer>-42</integer>\n"
         "\t<key>Biggest</key>\n\t<integer>18446744073709551615</integer>\n"
         "\t<key>Ratio</key>\n\t<real>0.125</real>\n"
         "\t<key>Disabled</key>\n\t<true/>\n"
         "\t<key>Nested</key>\n\t<dict>\n\t\t<key>Liste</key>\n\t\t<array>\n"
         "\t\t\t<string>déjà vu</string>\n\t\t\t<integer>7</integer>\n"
         "\t\t\t<dict>\n\t\t\t\t<key>vide</key>\n\t\t\t\t<array/>\n\t\t\t</dict>\n"
         "\t\t\t<false/>\n\t\t\t<string><![CDATA[a < b & c]]></string>\n"
         "\t\t</array>\n\t</dict>\n"
         "\t<key>ActiveServers</key>\n\t<array>\n"
         "\t\t<string>com.apple.ppp.l2tp</string>\n\t</array>\n"
         "</dict>\n</plist>\n";
}

std::vector<EncodedList> encodedLists() {
  const std::string full16 = sampleList("UTF-16", false);
  const std::string full32 = sampleList("UTF-32", false);
  // Still UTF-8 at this point; singleByte makes the bytes fit the declared name, or deliberately
  // contradict it in the rows marked unreadable.
  auto latin = [](const char* declared) { return sampleList(declared, true); };
  return {
      {"UTF-8", sampleList("UTF-8", false), true, false},
      {"UTF-8 with a mark", kUtf8Mark + sampleList("UTF-8", false), true, false},
      {"UTF-8 without a declaration", sampleList("", false), true, false},
      {"UTF-8 declared in lower case", sampleList("utf-8", false), true, false},
      {"UTF-16LE with a mark", kUtf16LeMark + utf16(full16, false), true, false},
      {"UTF-16BE with a mark", kUtf16BeMark + utf16(full16, true), true, false},
      {"UTF-16LE without a mark", utf16(full16, false), true, false},
      {"UTF-16BE without a mark", utf16(full16, true), true, false},
      {"UTF-32LE with a mark", kUtf32LeMark + utf32(full32, false), true, false},
      {"UTF-32BE with a mark", kUtf32BeMark + utf32(full32, true), true, false},
      {"UTF-32LE without a mark", utf32(full32, false), true, false},
      {"UTF-32BE without a mark", utf32(full32, true), true, false},
      {"ISO-8859-1", singleByte(latin("ISO-8859-1"), kLatin1), true, true},
      {"iso-8859-1 in lower case", singleByte(latin("iso-8859-1"), kLatin1), true, true},
      {"Windows-1252", singleByte(latin("Windows-1252"), kLatin1), true, true},
      {"MacRoman as macintosh", singleByte(latin("macintosh"), kMacRoman), true, true},
      {"MacRoman as MacRoman", singleByte(latin("MacRoman"), kMacRoman), true, true},
      {"MacRoman as x-mac-roman", singleByte(latin("x-mac-roman"), kMacRoman), true, true},
      {"an encoding nobody knows", singleByte(latin("x-quon-unknown"), kLatin1), false, true},
      {"declared UTF-8, bytes of Latin-1", singleByte(latin("UTF-8"), kLatin1), false, true},
      {"no declaration, bytes of Latin-1", singleByte(latin(""), kLatin1), false, true},
  };
}

EncodedList encodedList(std::string_view name) {
  // The loop keeps the temporary vector alive, and the return copies the row out before the vector
  // is destroyed.
  for (EncodedList& list : encodedLists()) {
    if (list.name == name) return list;
  }
  std::abort();  // a test asked for a row that is not there
}

}  // namespace testing_support
