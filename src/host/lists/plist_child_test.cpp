#include "host/lists/plist_child.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encoded_lists.h"
#include "host/parser/plist.h"
#include "hostile_lists.h"
#include "sample_lists.h"
#include "temp_dir.h"
#include "test_files.h"

namespace host {
namespace {

using testing_support::activeServers;
using testing_support::fixtureBytes;
using testing_support::kDictionaryFixtures;
using testing_support::TempDir;

// Every list the tests know, by name: the real dictionaries, the sample in every encoding and
// a few that no reader takes.
std::vector<std::pair<std::string, std::string>> everyList() {
  const std::vector<testing_support::EncodedList> encoded = testing_support::encodedLists();
  std::vector<std::pair<std::string, std::string>> lists;
  lists.reserve(kDictionaryFixtures.size() + encoded.size() + 2);
  for (const char* name : kDictionaryFixtures) lists.emplace_back(name, fixtureBytes(name));
  for (const testing_support::EncodedList& e : encoded) {
    lists.emplace_back(e.name, e.bytes);
  }
  lists.emplace_back("a top-level array", "<plist><array><string>x</string></array></plist>");
  lists.emplace_back("a 1 MiB string referred to 300 times",
                     testing_support::sharedStringList(1u << 20, 300));
  return lists;
}

// The child's answers are those of the reader in this process.
TEST(PlistChild, AnswersAsTheReaderInProcessDoes) {
  TempDir dir;
  const std::string path = dir / "list.plist";
  for (const auto& [name, bytes] : everyList()) {
    SCOPED_TRACE(name);
    dir.write("list.plist", bytes);
    const Plist here = Plist::readDictionary(path.c_str(), AtLink::follow);
    EXPECT_EQ(readArrayStrings(path.c_str(), "ActiveServers"), here.arrayStrings("ActiveServers"));
    EXPECT_EQ(readStringValue(path.c_str(), "Description"), here.string("Description"));

    const std::optional<std::vector<std::string>> active =
        readArrayStringsIfReadable(path.c_str(), "ActiveServers");
    EXPECT_EQ(active.has_value(), here.valid());
    EXPECT_EQ(active.value_or(std::vector<std::string>{}), here.arrayStrings("ActiveServers"));

    Plist rewritten = Plist::readDictionary(path.c_str(), AtLink::refuse);
    const std::optional<bool> disabled = rewritten.boolean("Disabled");
    rewritten.setBool("Disabled", true);
    const std::optional<std::string> expected = rewritten.toXml();
    const std::optional<BoolForRewrite> found = readBoolForRewrite(path.c_str(), "Disabled");
    EXPECT_EQ(found.has_value(), rewritten.valid());
    if (found) {
      EXPECT_EQ(found->value, disabled);
      EXPECT_EQ(found->rewritable, expected.has_value());
    }
    rewriteWithBool(path.c_str(), "Disabled", true, 0644);
    EXPECT_EQ(dir.read("list.plist"), expected.value_or(bytes));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"list.plist"});
  }
}

TEST(PlistChild, ArrayStringsComeBackWholeAndInOrder) {
  std::vector<std::string> many;
  many.reserve(100'000);
  for (int i = 0; i < 100'000; ++i) many.push_back("com.example.vpn." + std::to_string(i));
  struct Case {
    const char* name;
    std::string list;
    std::vector<std::string> strings;
  };
  for (const Case& c : {
           Case{"empty and multibyte strings",
                activeServers({"", "é€😀", "a b"}),
                {"", "é€😀", "a b"}},
           Case{"other values left out",
                "<plist><dict><key>ActiveServers</key><array><integer>1</integer><string>a"
                "</string><dict/><string>b</string></array></dict></plist>",
                {"a", "b"}},
           Case{"100,000 of them", activeServers(many), many},
           Case{"no array",
                "<plist><dict><key>ActiveServers</key><string>a</string></dict></plist>",
                {}},
           Case{"not a list", "ActiveServers", {}},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("list.plist", c.list);
    EXPECT_EQ(readArrayStrings((dir / "list.plist").c_str(), "ActiveServers"), c.strings);
  }
  EXPECT_EQ(readArrayStrings("/nonexistent/list.plist", "ActiveServers"),
            std::vector<std::string>());
}

// What a rewrite of "Disabled" would find: its value, and whether it would write the list.
TEST(PlistChild, ABoolForARewriteSaysWhetherTheRewriteWouldBeWritten) {
  struct Case {
    const char* name;
    std::string list;
    std::optional<bool> value;
    bool rewritable;
  };
  for (const Case& c : {
           Case{"enabled", "<plist><dict><key>Disabled</key><false/></dict></plist>", false, true},
           Case{"no Disabled key", "<plist><dict><key>Label</key><string>x</string></dict></plist>",
                std::nullopt, true},
           Case{"a value that is not a boolean",
                "<plist><dict><key>Disabled</key><string>true</string></dict></plist>",
                std::nullopt, true},
           Case{"a control character XML cannot hold",
                "<plist><dict><key>a</key><string>\x01</string><key>Disabled</key><true/></dict>"
                "</plist>",
                true, false},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("job.plist", c.list);
    const std::optional<BoolForRewrite> found =
        readBoolForRewrite((dir / "job.plist").c_str(), "Disabled");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->value, c.value);
    EXPECT_EQ(found->rewritable, c.rewritable);
    EXPECT_EQ(dir.read("job.plist"), c.list) << "asking writes nothing";
  }
}

// The helper opens the converter a list needs before the child is made: any encoding glibc
// knows, not only the common ones.
TEST(PlistChild, AListInAnyEncodingGlibcKnowsIsRead) {
  TempDir dir;
  dir.write("list.plist",
            "<?xml version=\"1.0\" encoding=\"KOI8-R\"?><plist><dict><key>ProductVersion</key>"
            "<string>\xC1</string></dict></plist>");
  EXPECT_EQ(readStringValue((dir / "list.plist").c_str(), "ProductVersion"), "\xD0\xB0");
}

// A list that is written back is never read through a link, and one that cannot be read is
// left as it is.
TEST(PlistChild, ARewriteLeavesLinksAndUnreadableListsAlone) {
  TempDir dir;
  dir.write("private.plist", fixtureBytes("launchd/sampled.plist"), 0600);
  dir.symlink(dir / "private.plist", "link.plist");
  dir.write("truncated.plist", fixtureBytes("launchd/sampled.plist").substr(0, 100), 0600);
  for (const char* name : {"link.plist", "truncated.plist", "missing.plist"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(readBoolForRewrite((dir / name).c_str(), "Disabled").has_value());
    rewriteWithBool((dir / name).c_str(), "Disabled", true, 0644);
  }
  EXPECT_EQ(dir.read("private.plist"), fixtureBytes("launchd/sampled.plist"));
  EXPECT_EQ(dir.read("truncated.plist"), fixtureBytes("launchd/sampled.plist").substr(0, 100));
  EXPECT_EQ(dir.mode("private.plist"), 0600u);
  EXPECT_EQ(dir.names(),
            (std::vector<std::string>{"link.plist", "private.plist", "truncated.plist"}));
}

}  // namespace
}  // namespace host
