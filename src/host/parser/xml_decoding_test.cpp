#include "host/parser/xml_decoding.h"

#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "encoded_lists.h"
#include "host/confine/landlock.h"

namespace host {
namespace {

using namespace std::string_literals;

std::string declared(const std::string& encoding, const std::string& body = "<plist/>") {
  return "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>" + body;
}

TEST(XmlEncoding, IsFoundAsAnXmlReaderFindsIt) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> encoding;  // empty: no encoding name at all
    std::size_t markSize;
  };
  for (const Case& c : {
           Case{"nothing", "", "UTF-8", 0},
           Case{"no declaration", "<plist/>", "UTF-8", 0},
           Case{"a declaration without encoding", "<?xml version=\"1.0\"?><plist/>", "UTF-8", 0},
           Case{"UTF-8 mark", "\xEF\xBB\xBF<plist/>", "UTF-8", 3},
           Case{"UTF-16BE mark", "\xFE\xFF\0<"s, "UTF-16BE", 2},
           Case{"UTF-16LE mark", "\xFF\xFE<\0"s, "UTF-16LE", 2},
           Case{"UTF-32LE mark", "\xFF\xFE\0\0<\0\0\0"s, "UTF-32LE", 4},
           Case{"UTF-32BE mark", "\0\0\xFE\xFF\0\0\0<"s, "UTF-32BE", 4},
           Case{"UTF-16LE layout", "<\0?\0x\0m\0l\0 \0"s, "UTF-16LE", 0},
           Case{"UTF-16BE layout", "\0<\0?\0x\0m\0l\0 "s, "UTF-16BE", 0},
           Case{"UTF-32LE layout", "<\0\0\0?\0\0\0x\0\0\0m\0\0\0l\0\0\0"s, "UTF-32LE", 0},
           Case{"UTF-32BE layout", "\0\0\0<\0\0\0?\0\0\0x\0\0\0m\0\0\0l"s, "UTF-32BE", 0},
           Case{"declared", declared("ISO-8859-1"), "ISO-8859-1", 0},
           Case{"single quotes and spaces", "<?xml version='1.0'\n encoding = 'latin1' ?><a/>",
                "latin1", 0},
           Case{"the mark wins over the declaration", "\xEF\xBB\xBF" + declared("ISO-8859-1"),
                "UTF-8", 3},
           Case{"MacRoman", declared("MacRoman"), "MACINTOSH", 0},
           Case{"x-mac-roman in other case", declared("X-Mac-Roman"), "MACINTOSH", 0},
           Case{"macintosh", declared("macintosh"), "MACINTOSH", 0},
           Case{"a processing instruction is no declaration",
                "<?xml-stylesheet encoding=\"ISO-8859-1\"?><a/>", "UTF-8", 0},
           Case{"nothing may precede the declaration", " " + declared("ISO-8859-1"), "UTF-8", 0},
           Case{"an unquoted value declares nothing",
                "<?xml version=\"1.0\" encoding=ISO-8859-1?><a/>", "UTF-8", 0},
           Case{"iconv options are no name", declared("UTF-8//IGNORE"), std::nullopt, 0},
           Case{"a name begins with a letter", declared("1252"), std::nullopt, 0},
           Case{"an empty name", declared(""), std::nullopt, 0},
       }) {
    SCOPED_TRACE(c.name);
    const std::optional<XmlEncoding> got = xmlEncoding(c.bytes);
    ASSERT_EQ(got.has_value(), c.encoding.has_value());
    if (!got) continue;
    EXPECT_EQ(got->name, *c.encoding);
    EXPECT_EQ(got->markSize, c.markSize);
  }
}

TEST(DecodeXml, TurnsEveryEncodingIntoUtf8UnderAUtf8Declaration) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> text;  // empty: does not decode
  };
  const std::string cafe = declared("UTF-8", "<s>caf\xC3\xA9</s>");
  for (const Case& c : {
           Case{"UTF-8 stays byte for byte", cafe, cafe},
           Case{"the UTF-8 mark goes", "\xEF\xBB\xBF" + cafe, cafe},
           Case{"no declaration", "<s>caf\xC3\xA9</s>", "<s>caf\xC3\xA9</s>"},
           Case{"ISO-8859-1", declared("ISO-8859-1", "<s>caf\xE9</s>"), cafe},
           Case{"Windows-1252, its unassigned bytes read as C1 controls",
                declared("windows-1252", "<s>\x80\x81\x8D\x8F\x90\x9D\x9F\xFF</s>"),
                declared("UTF-8",
                         "<s>\xE2\x82\xAC\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D\xC5\xB8\xC3\xBF"
                         "</s>")},
           Case{"MacRoman", declared("MacRoman", "<s>caf\x8E</s>"), cafe},
           Case{"US-ASCII reads a byte above 127 as Latin-1",
                declared("US-ASCII", "<s>caf\xE9</s>"), cafe},
           Case{"UTF-16LE with a mark and a pair of surrogates",
                "\xFF\xFE<\0s\0>\0c\0a\0f\0\xE9\0=\xD8\0\xDE<\0/\0s\0>\0"s,
                "<s>caf\xC3\xA9\xF0\x9F\x98\x80</s>"},
           Case{"UTF-16BE without a mark, declared UTF-16",
                "\0<\0?\0x\0m\0l\0 \0e\0n\0c\0o\0d\0i\0n\0g\0=\0'\0U\0T\0F\0-\0\x31\0\x36\0'\0?\0>"
                "\0<\0s\0/\0>"s,
                "<?xml encoding='UTF-8'?><s/>"},
           Case{"UTF-32BE with a mark", "\0\0\xFE\xFF\0\0\0<\0\0\0s\0\0\0/\0\0\0>"s, "<s/>"},
           Case{"Shift_JIS", declared("Shift_JIS", "<s>\x93\xFA</s>"),
                declared("UTF-8", "<s>\xE6\x97\xA5</s>")},
           Case{"declared UTF-8, a Latin-1 byte", declared("UTF-8", "<s>caf\xE9</s>"),
                std::nullopt},
           Case{"no declaration, a Latin-1 byte", "<s>caf\xE9</s>", std::nullopt},
           Case{"an encoding iconv does not know", declared("x-quon-unknown", "<s/>"),
                std::nullopt},
           Case{"UTF-16 cut inside a character", "\xFF\xFE<\0s\0/\0>"s, std::nullopt},
           Case{"UTF-16 with a lone surrogate", "\xFF\xFE<\0\0\xD8s\0/\0>\0"s, std::nullopt},
           Case{"a multi-byte encoding has no fallback", declared("Shift_JIS", "<s>\x85\x40</s>"),
                std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> got = decodeXml(c.bytes, 1024);
    ASSERT_EQ(got.has_value(), c.text.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.text);
    }
  }
}

// Every byte of a single-byte encoding decodes; glibc itself refuses five of Windows-1252.
TEST(DecodeXml, ASingleByteEncodingAlwaysDecodes) {
  std::string all;
  for (int b = 0x20; b < 0x100; ++b) {
    if (b != '<' && b != '&') all += static_cast<char>(b);
  }
  for (const char* encoding :
       {"ISO-8859-1", "windows-1252", "MacRoman", "ISO-8859-3", "KOI8-R", "US-ASCII", "CP437"}) {
    SCOPED_TRACE(encoding);
    const std::optional<std::string> got = decodeXml(declared(encoding, all), 4096);
    ASSERT_TRUE(got);
    EXPECT_TRUE(isXmlText(*got));
  }
}

TEST(DecodeXml, TheLimitHoldsForTheDecodedText) {
  const std::string latin = declared("ISO-8859-1", std::string(100, '\xE9'));
  const std::size_t decodedSize = declared("UTF-8", "").size() + 200;
  EXPECT_TRUE(decodeXml(latin, decodedSize));
  EXPECT_FALSE(decodeXml(latin, decodedSize - 1));
  const std::string utf8 = std::string(64, 'x');
  EXPECT_TRUE(decodeXml(utf8, 64));
  EXPECT_FALSE(decodeXml(utf8, 63));
}

// A process that opened the converters its lists need, then lost its access to files and may
// open no more, still decodes each of those lists, and nothing that needs another converter.
// (CTest runs each case in a process of its own, so no other case opened any converter before.)
TEST(DecodeXml, ConvertersOpenedAheadServeAProcessWithoutFiles) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const testing_support::EncodedList& e : testing_support::encodedLists()) {
      (void)openConverterFor(e.bytes);
    }
    stopOpeningConverters();
    LandlockRuleset nothing;
    if (nothing.restrictSelf() == Restriction::failed) ::_exit(10);
    int failures = 0;
    for (const testing_support::EncodedList& e : testing_support::encodedLists()) {
      if (decodeXml(e.bytes, 1u << 20).has_value() != e.readable) ++failures;
    }
    // An encoding no list of the tests names: opened by nobody before.
    if (decodeXml(declared("ISO-8859-5"), 1u << 20)) ++failures;
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "lists that did not decode as they should";
}

TEST(IsXmlText, AllowsOnlyCharactersXmlCanHold) {
  struct Case {
    const char* name;
    std::string text;
    bool xml;
  };
  for (const Case& c : {
           Case{"tab, line feed, carriage return", "a\tb\nc\rd", true},
           Case{"non-ASCII", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD", true},
           Case{"NUL", "a\0b"s, false},
           Case{"another control character", "a\x01", false},
           Case{"escape", "\x1B[0m", false},
           Case{"U+FFFE", "\xEF\xBF\xBE", false},
           Case{"U+FFFF", "\xEF\xBF\xBF", false},
           Case{"not UTF-8", "caf\xE9", false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isXmlText(c.text), c.xml);
  }
}

}  // namespace
}  // namespace host
