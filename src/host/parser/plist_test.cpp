#include "host/parser/plist.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "encoded_lists.h"
#include "host/fs/atomic_file.h"
#include "host/parser/plist_limits.h"
#include "host/parser/xml_decoding.h"
#include "hostile_lists.h"
#include "sample_lists.h"
#include "temp_dir.h"
#include "test_files.h"
#include "test_plist.h"

namespace host {
namespace {

using testing_support::claimedObjectsList;
using testing_support::encodedLists;
using testing_support::fixtureBytes;
using testing_support::kDictionaryFixtures;
using testing_support::kL2tpId;
using testing_support::manyTruesList;
using testing_support::parsePlist;
using testing_support::plistEqual;
using testing_support::PlistHandle;
using testing_support::putBig;
using testing_support::sampleDescription;
using testing_support::sampleList;
using testing_support::sharedStringList;
using testing_support::TempDir;
using testing_support::withDisabled;

// The list in these bytes, or in the file read with the helper's own checks (readListFile).
Plist parsedFrom(std::string_view bytes) { return Plist::fromOwnedBytes(std::string(bytes)); }
Plist readAt(const char* path, AtLink atLink) {
  std::optional<std::string> bytes = readListFile(path, atLink);
  return bytes ? Plist::fromOwnedBytes(std::move(*bytes)) : Plist();
}

// Whether the array under `key` holds exactly `value`.
bool arrayHolds(const Plist& list, const char* key, std::string_view value) {
  const std::vector<std::string> strings = list.arrayStrings(key);
  return std::find(strings.begin(), strings.end(), value) != strings.end();
}

// Writes the list's rewrite over `path`, as a command does; nothing when there is none.
void rewriteAt(Plist& list, const char* path, Mode mode) {
  if (const std::optional<std::string> xml = list.toXml()) {
    (void)writeFileAtomically(path, *xml, mode);
  }
}

std::string nestedXml(std::size_t levels) {
  std::string s = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>";
  for (std::size_t i = 1; i < levels; ++i) s += "<array>";
  s += "<true/>";
  for (std::size_t i = 1; i < levels; ++i) s += "</array>";
  return s + "</dict></plist>";
}

// A binary list `levels` + 1 containers deep: a top dictionary {"a": array 1}, arrays 1 to
// levels - 1 that each hold `width` references to the next, and an empty dictionary at the
// bottom. Objects: 0 = the key, 1..levels-1 = arrays, levels = empty dict, levels+1 = top.
std::string nestedBinary(std::size_t levels, unsigned width = 1) {
  const std::size_t count = levels + 2;
  std::string body = "bplist00";
  std::vector<uint64_t> offsets;
  offsets.push_back(body.size());
  body += "\x51\x61";  // a one-character string, "a"
  for (std::size_t i = 1; i < levels; ++i) {
    offsets.push_back(body.size());
    if (width < 15) {
      body += static_cast<char>(0xA0 | width);
    } else {
      body += '\xAF';
      body += '\x10';
      body += static_cast<char>(width);
    }
    for (unsigned w = 0; w < width; ++w) putBig(body, i + 1, 4);
  }
  offsets.push_back(body.size());
  body += '\xD0';
  offsets.push_back(body.size());
  body += '\xD1';
  putBig(body, 0, 4);
  putBig(body, levels > 1 ? 1 : levels, 4);
  const uint64_t table = body.size();
  for (uint64_t o : offsets) putBig(body, o, 4);
  body += std::string(6, '\0');
  body += '\x04';
  body += '\x04';
  putBig(body, count, 8);
  putBig(body, count - 1, 8);
  putBig(body, table, 8);
  return body;
}

// plistlib's sample holds an integer in hex, which the writer would turn into decimal.
TEST(Plist, EveryFixtureSurvivesARewriteWithItsValues) {
  for (const char* name : kDictionaryFixtures) {
    SCOPED_TRACE(name);
    const std::string original = fixtureBytes(name);
    Plist list = parsedFrom(original);
    ASSERT_TRUE(list.valid());
    const std::optional<std::string> xml = list.toXml();
    if (std::string_view(name) == "plistlib/xml.plist") {
      EXPECT_FALSE(xml);
      continue;
    }
    ASSERT_TRUE(xml);
    EXPECT_EQ(xml->rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
    EXPECT_TRUE(plistEqual(parsePlist(*xml).get(), parsePlist(original).get()));
  }
}

TEST(Plist, SetBoolAddsOrReplacesOnlyThatKey) {
  Plist list = parsedFrom(fixtureBytes("launchd/com.openssh.sshd.plist"));
  list.setBool("Disabled", false);
  const PlistHandle expected = withDisabled(fixtureBytes("launchd/com.openssh.sshd.plist"), false);
  EXPECT_TRUE(plistEqual(parsePlist(*list.toXml()).get(), expected.get()));

  Plist empty = parsedFrom(fixtureBytes("launchd/missing_req_keys.plist"));
  empty.setBool("Disabled", true);
  EXPECT_NE(empty.toXml()->find("<key>Disabled</key>\n\t<true/>"), std::string::npos);
  EXPECT_EQ(empty.dictionary()->size(), 1u);
}

TEST(Plist, OnlyADictionaryAtTheTopIsReadable) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  for (const Case& c : {
           Case{"top-level array", fixtureBytes("misc/ipsec.opensource-toplevel-array.plist")},
           Case{"OpenStep text", fixtureBytes("misc/StartupItems-IPServices.openstep.plist")},
           Case{"top-level string", "<plist version=\"1.0\"><string>x</string></plist>"},
           Case{"truncated", fixtureBytes("launchd/sampled.plist").substr(0, 300)},
           Case{"binary header only", "bplist00"},
           Case{"empty", ""},
       }) {
    SCOPED_TRACE(c.name);
    Plist list = parsedFrom(c.bytes);
    EXPECT_FALSE(list.valid());
    EXPECT_FALSE(arrayHolds(list, "ActiveServers", "com.apple.ppp.l2tp"));
    list.setBool("Disabled", true);  // does nothing
    EXPECT_FALSE(list.toXml());
  }
}

// A binary dictionary {`outerKey`: {`innerKeys`...: true}}, one-byte offsets and references.
std::string binaryDict(const std::string& outerKey, const std::vector<std::string>& innerKeys) {
  std::string body = "bplist00";
  std::vector<uint8_t> offsets;
  auto string = [&](const std::string& s) {
    offsets.push_back(static_cast<uint8_t>(body.size()));
    body += static_cast<char>(0x50 | s.size());
    body += s;
  };
  string(outerKey);                                  // object 0
  for (const std::string& k : innerKeys) string(k);  // objects 1..n
  const auto n = static_cast<uint8_t>(innerKeys.size());
  offsets.push_back(static_cast<uint8_t>(body.size()));  // object n+1: true
  body += '\x09';
  offsets.push_back(static_cast<uint8_t>(body.size()));  // object n+2: the inner dictionary
  body += static_cast<char>(0xD0 | n);
  for (uint8_t k = 1; k <= n; ++k) body += static_cast<char>(k);
  for (uint8_t k = 1; k <= n; ++k) body += static_cast<char>(n + 1);
  offsets.push_back(static_cast<uint8_t>(body.size()));  // object n+3: the top
  body += '\xD1';
  body += '\x00';
  body += static_cast<char>(n + 2);
  const auto table = static_cast<uint8_t>(body.size());
  for (uint8_t o : offsets) body += static_cast<char>(o);
  body += std::string(6, '\0');
  body += "\x01\x01";
  putBig(body, offsets.size(), 8);
  putBig(body, offsets.size() - 1, 8);
  putBig(body, table, 8);
  return body;
}

// Two values under one key have no single meaning, and a rewrite would set only one of them.
TEST(Plist, ABinaryListWithAKeyTwiceIsUnreadable) {
  ASSERT_TRUE(parsedFrom(binaryDict("Sockets", {"Listeners", "Bonjour"})).valid());
  EXPECT_FALSE(parsedFrom(binaryDict("Sockets", {"Disabled", "Disabled"})).valid());
  EXPECT_FALSE(parsedFrom(binaryDict("Sockets", {"a", "b", "a"})).valid());
}

TEST(Plist, ArrayHasStringComparesWholeStringsExactly) {
  const Plist config = parsedFrom(
      "<plist version=\"1.0\"><dict><key>ActiveServers</key><array><string>com.apple.ppp.l2tp"
      "</string><integer>3</integer></array><key>Other</key><string>com.apple.ppp.pptp</string>"
      "</dict></plist>");
  EXPECT_TRUE(arrayHolds(config, "ActiveServers", "com.apple.ppp.l2tp"));
  EXPECT_FALSE(arrayHolds(config, "ActiveServers", "com.apple.ppp.l2t"));
  EXPECT_FALSE(arrayHolds(config, "ActiveServers", "COM.apple.ppp.l2tp"));
  EXPECT_FALSE(arrayHolds(config, "ActiveServers", "3"));
  EXPECT_FALSE(arrayHolds(config, "Other", "com.apple.ppp.pptp"));
  EXPECT_FALSE(arrayHolds(config, "Missing", "com.apple.ppp.l2tp"));
}

TEST(Plist, BooleanAnswersOnlyForABoolean) {
  const Plist list = parsedFrom(
      "<plist version=\"1.0\"><dict><key>Disabled</key><false/><key>On</key><true/>"
      "<key>Text</key><string>true</string><key>Number</key><integer>1</integer></dict></plist>");
  EXPECT_EQ(list.booleanValue("Disabled"), false);
  EXPECT_EQ(list.booleanValue("On"), true);
  EXPECT_EQ(list.booleanValue("Text"), std::nullopt);
  EXPECT_EQ(list.booleanValue("Number"), std::nullopt);
  EXPECT_EQ(list.booleanValue("Missing"), std::nullopt);
  EXPECT_EQ(Plist().booleanValue("Disabled"), std::nullopt);
}

TEST(PlistLimits, NestingIsCountedUpTo512Levels) {
  EXPECT_TRUE(withinPlistLimits(nestedXml(512)));
  EXPECT_FALSE(withinPlistLimits(nestedXml(513)));
  EXPECT_TRUE(parsedFrom(nestedXml(512)).valid());
  EXPECT_FALSE(parsedFrom(nestedXml(513)).valid());
  EXPECT_FALSE(parsedFrom(nestedXml(100'000)).valid());

  ASSERT_TRUE(parsedFrom(nestedBinary(3)).valid()) << "the generator makes valid lists";
  EXPECT_TRUE(withinPlistLimits(nestedBinary(511)));
  EXPECT_FALSE(withinPlistLimits(nestedBinary(512)));
  EXPECT_FALSE(parsedFrom(nestedBinary(100'000)).valid());
}

TEST(PlistLimits, XmlCommentsAndSelfClosingTagsDoNotNest) {
  std::string s = "<plist version=\"1.0\"><dict><key>a</key><array>";
  for (int i = 0; i < 2000; ++i) s += "<!-- <array> --><dict/><array/><![CDATA[<dict>]]>";
  s += "</array></dict></plist>";
  EXPECT_TRUE(withinPlistLimits(s));
}

TEST(PlistLimits, SharedBinaryObjectsMayNotExpandWithoutBound) {
  // 40 levels of arrays that each refer twice to the next: 2^40 nodes once expanded.
  EXPECT_FALSE(withinPlistLimits(nestedBinary(40, 2)));
  EXPECT_FALSE(parsedFrom(nestedBinary(40, 2)).valid());
  EXPECT_TRUE(withinPlistLimits(nestedBinary(10, 2)));
}

TEST(PlistLimits, BinaryCyclesAndBadTrailersAreRefused) {
  std::string cyclic = nestedBinary(4);
  // Point the last array's reference back at the first array.
  const std::size_t lastArray = 8 + 2 + 2 * 5;
  cyclic[lastArray + 4] = 1;
  std::string badTrailer = nestedBinary(4);
  badTrailer[badTrailer.size() - 1] = '\x7f';
  for (const std::string& bytes : {cyclic, badTrailer, claimedObjectsList(uint64_t{1} << 31)}) {
    EXPECT_FALSE(withinPlistLimits(bytes));
    EXPECT_FALSE(parsedFrom(bytes).valid());
  }
  EXPECT_TRUE(parsedFrom(claimedObjectsList(3)).valid()) << "the generator makes valid lists";
}

// Every value costs the parser about a hundred bytes, and a rewrite parses it a second time.
TEST(PlistLimits, ValuesAreCountedUpToTheNodeLimit) {
  // The dictionary, its key and the array are values too.
  EXPECT_TRUE(withinPlistLimits(manyTruesList(kMaxPlistNodes - 3)));
  EXPECT_FALSE(withinPlistLimits(manyTruesList(kMaxPlistNodes - 2)));
  EXPECT_TRUE(parsedFrom(manyTruesList(kMaxPlistNodes - 3)).valid());
  EXPECT_FALSE(parsedFrom(manyTruesList(kMaxPlistNodes - 2)).valid());
  // Shared binary objects count each time they are referred to.
  EXPECT_TRUE(withinPlistLimits(sharedStringList(1, kMaxPlistNodes - 5)));
  EXPECT_FALSE(withinPlistLimits(sharedStringList(1, kMaxPlistNodes - 4)));
}

TEST(PlistLimits, SharedStringsCountEachTimeTheyAreReferredTo) {
  // The keys and the label take 14 bytes beside the copies.
  constexpr std::size_t kMiB = 1u << 20;
  EXPECT_TRUE(withinPlistLimits(sharedStringList(kMiB, 15)));
  EXPECT_FALSE(withinPlistLimits(sharedStringList(kMiB, 16)));
  EXPECT_FALSE(withinPlistLimits(sharedStringList(kMiB, 300)));
  const Plist fifteen = parsedFrom(sharedStringList(kMiB, 15));
  ASSERT_TRUE(fifteen.valid());
  EXPECT_EQ(fifteen.arrayStrings("Copies").size(), 15u);
  EXPECT_FALSE(parsedFrom(sharedStringList(kMiB, 300)).valid());
}

// The fixture holds 2^64 - 1 as a 16-byte integer with a zero high half, which the parser
// keeps; a value it would cut to its low half is refused instead.
TEST(PlistLimits, BinaryIntegersWiderThan64BitsAreRefused) {
  const std::string plain = fixtureBytes("plistlib/binary.plist");
  ASSERT_TRUE(parsedFrom(plain).valid());
  const std::size_t at = plain.find(std::string("\x14") + std::string(8, '\0') + "\xff\xff");
  ASSERT_NE(at, std::string::npos);
  std::string wide = plain;
  wide[at + 1] = '\x01';
  EXPECT_FALSE(withinPlistLimits(wide));
  EXPECT_FALSE(parsedFrom(wide).valid());
}

// Binary values an XML rewrite would change: a UID (it comes back as a dictionary), a NUL
// character in a key (the parser even aborts on one), a date that is no number.
TEST(PlistLimits, BinaryValuesXmlCannotHoldAreRefused) {
  const std::string plain = binaryDict("Sockets", {"Listeners"});
  ASSERT_TRUE(parsedFrom(plain).valid());
  std::string uid = plain;
  uid[uid.find('\x09')] = '\x80';  // the value true becomes a one-byte UID
  std::string nulKey = plain;
  nulKey[nulKey.find("Listeners") + 4] = '\0';
  std::string nanDate = fixtureBytes("plistlib/binary.plist");
  const std::size_t date = nanDate.find('\x33');
  ASSERT_NE(date, std::string::npos);
  ASSERT_TRUE(parsedFrom(nanDate).valid());
  nanDate.replace(date + 1, 8, std::string("\x7f\xf8") + std::string(6, '\0'));
  for (const std::string* bytes : {&uid, &nulKey, &nanDate}) {
    EXPECT_FALSE(withinPlistLimits(*bytes));
    EXPECT_FALSE(parsedFrom(*bytes).valid());
  }
}

TEST(Plist, ReadDictionaryRefusesFilesOver16MiB) {
  TempDir dir;
  std::string big = "<plist version=\"1.0\"><dict><key>k</key><string>";
  big += std::string(kMaxPlistBytes, 'x');
  big += "</string></dict></plist>";
  dir.write("big.plist", big);
  EXPECT_FALSE(readAt((dir / "big.plist").c_str(), AtLink::follow).valid());
  dir.write("small.plist", fixtureBytes("launchd/sampled.plist"));
  EXPECT_TRUE(readAt((dir / "small.plist").c_str(), AtLink::follow).valid());
  EXPECT_FALSE(readAt((dir / "missing.plist").c_str(), AtLink::follow).valid());
}

// A list that is written back is read only from a regular file at its own path.
TEST(Plist, ReadDictionaryFollowsALinkOnlyWhenAsked) {
  TempDir dir;
  dir.write("private.plist", fixtureBytes("launchd/sampled.plist"), 0600);
  dir.symlink(dir / "private.plist", "link.plist");
  dir.mkdir("folder.plist");
  ASSERT_EQ(::mkfifo((dir / "fifo.plist").c_str(), 0600), 0);
  EXPECT_TRUE(readAt((dir / "link.plist").c_str(), AtLink::follow).valid());
  EXPECT_FALSE(readAt((dir / "link.plist").c_str(), AtLink::refuse).valid());
  EXPECT_TRUE(readAt((dir / "private.plist").c_str(), AtLink::refuse).valid());
  for (AtLink atLink : {AtLink::follow, AtLink::refuse}) {
    EXPECT_FALSE(readAt((dir / "folder.plist").c_str(), atLink).valid());
    EXPECT_FALSE(readAt((dir / "fifo.plist").c_str(), atLink).valid());
  }
}

// Lists saved by other tools: read in their own encoding, both as the remote-access
// configuration and as a launch-daemon list, whose rewrite is UTF-8 with every value kept.
TEST(Plist, ListsInEveryEncodingAreReadAndRewrittenWithTheirValues) {
  TempDir dir;
  const std::string path = dir / "list.plist";
  for (const testing_support::EncodedList& e : encodedLists()) {
    SCOPED_TRACE(e.name);
    dir.write("list.plist", e.bytes);
    const Plist config = readAt(path.c_str(), AtLink::follow);
    EXPECT_EQ(config.valid(), e.readable);
    EXPECT_EQ(arrayHolds(config, "ActiveServers", kL2tpId), e.readable);
    EXPECT_EQ(config.stringValue("Description"),
              e.readable ? std::optional(sampleDescription(e.latinOnly)) : std::nullopt);

    Plist list = readAt(path.c_str(), AtLink::refuse);
    list.setBool("Disabled", false);
    rewriteAt(list, path.c_str(), 0644);
    const std::string written = dir.read("list.plist");
    if (!e.readable) {
      EXPECT_EQ(written, e.bytes);
      continue;
    }
    EXPECT_EQ(written.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u);
    EXPECT_TRUE(isXmlText(written));
    const PlistHandle expected = withDisabled(sampleList("UTF-8", e.latinOnly), false);
    ASSERT_TRUE(expected);
    EXPECT_TRUE(plistEqual(parsePlist(written).get(), expected.get()));
  }
}

// libplist writes control characters as they are, and a string of binary bytes that are no
// UTF-8 as it is: such a rewrite would not be XML, so it is never written.
TEST(Plist, ARewriteThatWouldNotBeXmlIsNeverWritten) {
  std::string latin1Binary = binaryDict("Sockets", {"Listeners"});
  latin1Binary[latin1Binary.find("Listeners") + 1] = '\xE9';
  std::string controlBinary = binaryDict("Sockets", {"Listeners"});
  controlBinary[controlBinary.find("Listeners") + 1] = '\x01';
  struct Case {
    const char* name;
    std::string bytes;
  };
  // XML cannot hold a control character even as a reference: such a list is no XML at all, and
  // unreadable; the binary ones are read.
  for (const Case& c : {
           Case{"a control character",
                "<plist><dict><key>a</key><string>\x01</string></dict></plist>"},
           Case{"a reference to one",
                "<plist><dict><key>a</key><string>&#1;</string></dict></plist>"},
           Case{"a control character in a key",
                "<plist><dict><key>\x1B</key><true/></dict></plist>"},
           Case{"a binary key of Latin-1 bytes", latin1Binary},
           Case{"a binary key with a control character", controlBinary},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("job.plist", c.bytes);
    Plist list = readAt((dir / "job.plist").c_str(), AtLink::refuse);
    EXPECT_EQ(list.valid(), c.bytes.starts_with("bplist"));
    list.setBool("Disabled", true);
    EXPECT_FALSE(list.toXml());
    rewriteAt(list, (dir / "job.plist").c_str(), 0644);
    EXPECT_EQ(dir.read("job.plist"), c.bytes);
  }
}

// A carriage return typed into a value is a line end, which an XML reader reads as a line feed;
// one written as a reference stays, and the rewrite keeps it as a reference.
TEST(Plist, CarriageReturnsAreReadAndWrittenAsXmlReadersSeeThem) {
  Plist list = parsedFrom(
      "<plist><dict><key>typed</key><string>a\r\nb\rc</string>"
      "<key>referred</key><string>a&#13;b</string></dict></plist>");
  ASSERT_TRUE(list.valid());
  EXPECT_EQ(list.stringValue("typed"), "a\nb\nc");
  EXPECT_EQ(list.stringValue("referred"), "a\rb");
  const std::optional<std::string> xml = list.toXml();
  ASSERT_TRUE(xml);
  EXPECT_NE(xml->find("<string>a&#13;b</string>"), std::string::npos);
  EXPECT_EQ(xml->find('\r'), std::string::npos);
}

TEST(Plist, ARewriteReplacesTheFileAndLeavesNoTemporary) {
  TempDir dir;
  dir.write("job.plist", fixtureBytes("launchd/com.apple.racoon.ipsec-305.binary.plist"), 0600);
  Plist list = readAt((dir / "job.plist").c_str(), AtLink::follow);
  list.setBool("Disabled", true);
  rewriteAt(list, (dir / "job.plist").c_str(), 0644);
  EXPECT_EQ(dir.count(), 1u);
  EXPECT_EQ(dir.mode("job.plist"), 0644u);
  EXPECT_EQ(parsedFrom(dir.read("job.plist")).dictionary(), list.dictionary());

  // An empty handle writes nothing at all.
  Plist missing = readAt((dir / "missing.plist").c_str(), AtLink::follow);
  rewriteAt(missing, (dir / "new.plist").c_str(), 0644);
  EXPECT_FALSE(dir.exists("new.plist"));
}

}  // namespace
}  // namespace host
