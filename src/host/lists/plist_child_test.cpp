#include "host/lists/plist_child.h"

#include <sys/stat.h>
#include <unistd.h>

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
    const Plist here =
        Plist::fromOwnedBytes(readListFile(path.c_str(), AtLink::follow).value_or(""));
    EXPECT_EQ(readArrayStrings(path.c_str(), "ActiveServers"), here.arrayStrings("ActiveServers"));
    EXPECT_EQ(readStringValue(path.c_str(), "Description"), here.stringValue("Description"));

    const std::optional<std::vector<std::string>> active =
        readArrayStringsIfReadable(path.c_str(), "ActiveServers");
    EXPECT_EQ(active.has_value(), here.valid());
    EXPECT_EQ(active.value_or(std::vector<std::string>{}), here.arrayStrings("ActiveServers"));

    Plist rewritten =
        Plist::fromOwnedBytes(readListFile(path.c_str(), AtLink::refuse).value_or(""));
    const std::optional<bool> disabled = rewritten.booleanValue("Disabled");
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

// One session's child answers list after list, in every encoding (a new child where a list
// needs a converter the child was made without), as one child a question does.
TEST(PlistChild, OneSessionAnswersListAfterListAsSingleQuestionsDo) {
  TempDir dir;
  const std::string path = dir / "list.plist";
  ListSession session(ListSession::Rewrites::yes);
  for (const auto& [name, bytes] : everyList()) {
    SCOPED_TRACE(name);
    dir.write("list.plist", bytes);
    EXPECT_EQ(session.readArrayStringsIfReadable(path.c_str(), "ActiveServers"),
              readArrayStringsIfReadable(path.c_str(), "ActiveServers"));
    EXPECT_EQ(session.readStringValue(path.c_str(), "Description"),
              readStringValue(path.c_str(), "Description"));
    const std::optional<BoolForRewrite> alone = readBoolForRewrite(path.c_str(), "Disabled");
    const std::optional<BoolForRewrite> found =
        session.readBoolForRewrite(path.c_str(), "Disabled");
    ASSERT_EQ(found.has_value(), alone.has_value());
    if (found) {
      EXPECT_EQ(found->value, alone->value);
      EXPECT_EQ(found->rewritable, alone->rewritable);
    }
    const WholeList whole = session.readWholeList(path.c_str());
    EXPECT_EQ(whole.status, readWholeList(path.c_str()).status);
    rewriteWithBool(path.c_str(), "Disabled", true, 0644);
    const std::string once = dir.read("list.plist");
    dir.write("list.plist", bytes);
    session.rewriteWithBool(path.c_str(), "Disabled", true, 0644);
    EXPECT_EQ(dir.read("list.plist"), once);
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
           Case{"an integer the rewrite would write otherwise",
                "<plist><dict><key>Umask</key><integer>0022</integer><key>Disabled</key><true/>"
                "</dict></plist>",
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

// The whole dictionary, every kind of value, as the list holds it, in its order.
TEST(PlistChild, AWholeListComesBackWithEveryValue) {
  const std::string xml =
      "<plist version=\"1.0\"><dict><key>Label</key><string>com.example.job</string>"
      "<key>ProgramArguments</key><array><string>/usr/sbin/vpnd</string><string>-x</string>"
      "</array><key>Sockets</key><dict><key>Port</key><integer>1701</integer><key>Ratio</key>"
      "<real>0.25</real></dict><key>KeepAlive</key><true/><key>Disabled</key><false/>"
      "<key>Blob</key><data>AP8=</data><key>Since</key><date>2001-01-02T00:00:00Z</date>"
      "<key>Before</key><date>2000-12-31T23:59:59Z</date></dict></plist>";
  const PlistDictionary expected{
      {"Label", PlistValue{std::string("com.example.job")}},
      {"ProgramArguments", PlistValue{PlistArray{PlistValue{std::string("/usr/sbin/vpnd")},
                                                 PlistValue{std::string("-x")}}}},
      {"Sockets", PlistValue{PlistDictionary{{"Port", PlistValue{PlistInteger{false, 1701}}},
                                             {"Ratio", PlistValue{0.25}}}}},
      {"KeepAlive", PlistValue{true}},
      {"Disabled", PlistValue{false}},
      {"Blob", PlistValue{PlistData{std::string("\0\xff", 2)}}},
      {"Since", PlistValue{PlistDate{86400}}},
      {"Before", PlistValue{PlistDate{-1}}},
  };
  TempDir dir;
  dir.write("job.plist", xml, 0640);
  const WholeList got = readWholeList((dir / "job.plist").c_str());
  ASSERT_EQ(got.status, WholeList::Status::read);
  EXPECT_EQ(got.dictionary, expected);

  // A binary list holds the same kinds; its dictionary has the keys the in-process reader sees.
  dir.write("binary.plist", fixtureBytes("launchd/com.apple.racoon.ipsec-305.binary.plist"));
  const WholeList binary = readWholeList((dir / "binary.plist").c_str());
  ASSERT_EQ(binary.status, WholeList::Status::read);
  const Plist here =
      Plist::fromOwnedBytes(fixtureBytes("launchd/com.apple.racoon.ipsec-305.binary.plist"));
  EXPECT_EQ(binary.dictionary, here.dictionary());
}

// What is at the path, and whose it is, from the descriptor the list was read through.
TEST(PlistChild, AWholeListTellsWhatIsAtThePathAndWhoseItIs) {
  TempDir dir;
  const std::string job = "<plist><dict><key>Label</key><string>x</string></dict></plist>";
  dir.write("job.plist", job, 0640);
  dir.write("truncated.plist", job.substr(0, job.size() / 2), 0600);
  dir.symlink(dir / "job.plist", "link.plist");
  dir.mkdir("folder.plist");
  ASSERT_EQ(::mkfifo((dir / "fifo.plist").c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir / "job.plist").c_str(), 4242, 4343), 0);
  }
  using Status = WholeList::Status;
  struct Case {
    const char* name;
    Status status;
    mode_t permissions;
  };
  for (const Case& c : {
           Case{"job.plist", Status::read, 0640},
           Case{"truncated.plist", Status::unreadable, 0600},
           Case{"link.plist", Status::notRegular, 0777},
           Case{"folder.plist", Status::notRegular, dir.mode("folder.plist")},
           Case{"fifo.plist", Status::notRegular, 0600},
           Case{"missing.plist", Status::missing, 0},
           Case{"missing.plist/job.plist", Status::missing, 0},
       }) {
    SCOPED_TRACE(c.name);
    const WholeList got = readWholeList((dir / c.name).c_str());
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.file.permissions, c.permissions);
    EXPECT_EQ(got.dictionary.empty(), c.status != Status::read);
  }
  const WholeList got = readWholeList((dir / "job.plist").c_str());
  EXPECT_EQ(got.file.owner, root ? 4242u : ::geteuid());
  EXPECT_EQ(got.file.group, root ? 4343u : ::getegid());
}

// A value whose text does not say it exactly makes the list unreadable for this question, not
// a guessed number: the other questions still read it. The ends of the range are exact.
TEST(PlistChild, AWholeListWithAnInexactValueIsUnreadable) {
  TempDir dir;
  for (const char* text : {"0600", "0x10", "18446744073709551616", " 5"}) {
    SCOPED_TRACE(text);
    dir.write("job.plist", std::string("<plist><dict><key>Label</key><string>x</string><key>n"
                                       "</key><integer>") +
                               text + "</integer></dict></plist>");
    EXPECT_EQ(readWholeList((dir / "job.plist").c_str()).status, WholeList::Status::unreadable);
    EXPECT_EQ(readStringValue((dir / "job.plist").c_str(), "Label"), "x");
  }
  dir.write("job.plist",
            "<plist><dict><key>high</key><integer>18446744073709551615</integer><key>low</key>"
            "<integer>-9223372036854775808</integer></dict></plist>");
  const WholeList ends = readWholeList((dir / "job.plist").c_str());
  ASSERT_EQ(ends.status, WholeList::Status::read);
  EXPECT_EQ(ends.dictionary, (PlistDictionary{
                                 {"high", PlistValue{PlistInteger{false, ~std::uint64_t{0}}}},
                                 {"low", PlistValue{PlistInteger{true, std::uint64_t{1} << 63}}},
                             }));
}

}  // namespace
}  // namespace host
