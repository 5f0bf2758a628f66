// The support folder, the version markers and the old startup item.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e.h"

namespace e2e {
namespace {

TEST(CreateSupportFolder, CreatesTheFolderAndMissingParentsRootOwned0755) {
  REQUIRE_SANDBOX();
  Sandbox box;
  ASSERT_EQ(::rmdir(box.host(kApplicationSupport).c_str()), 0);
  RunOptions careless;
  careless.prefix = "umask 000";
  expectQuiet(box.run({"createSupportFolder"}, careless));
  EXPECT_EQ(ownerAndMode(box.host(kApplicationSupport)), "0:0 0755");
  EXPECT_EQ(ownerAndMode(box.host(kSupport)), "0:0 0755");
}

TEST(CreateSupportFolder, AnExistingFolderOrSomethingElseAtItsPathIsLeftAsItIs) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    void (*prepare)(Sandbox&);
  };
  const Case cases[] = {
      {"folder with files and its own mode",
       [](Sandbox& b) {
         b.mkdir(kSupport, 0700, kUser, kUser);
         b.write(kVersion, "1.0", 0600);
       }},
      {"link to a folder",
       [](Sandbox& b) {
         b.mkdir("/Library/Elsewhere");
         b.symlink("/Library/Elsewhere", kSupport);
       }},
      {"a file", [](Sandbox& b) { b.write(kSupport, "not a folder"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    c.prepare(box);
    const Snapshot before = snapshot(box);
    expectQuiet(box.run({"createSupportFolder"}));
    EXPECT_TRUE(diff(before, snapshot(box)).empty());
  }
}

TEST(FileChecks, WritesTheVersionAndTheMarkerFrom10_7On) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* systemVersion;  // fixture, or "" for none
    bool marker;
  };
  for (const Case& c :
       {Case{"systemversion/10.7.2.plist", true}, Case{"systemversion/10.15.plist", true},
        Case{"systemversion/11.3.plist", true}, Case{"systemversion/10.6.8.plist", false},
        Case{"systemversion/10.4.11.plist", false},
        Case{"misc/ipsec.opensource-toplevel-array.plist", false}, Case{"", false}}) {
    SCOPED_TRACE(*c.systemVersion != '\0' ? c.systemVersion : "no version list");
    Sandbox box;
    box.mkdir(kSupport);
    if (*c.systemVersion != '\0') box.copyFixture(c.systemVersion, kSystemVersion);
    expectQuiet(box.run({"fileChecks", "3.1.4"}));
    EXPECT_EQ(box.read(kVersion), "3.1.4");
    EXPECT_EQ(ownerAndMode(box.host(kVersion)), "0:10 0644");
    EXPECT_EQ(box.read(kMarker), c.marker ? std::optional<std::string>("Upgraded") : std::nullopt);
  }
}

TEST(FileChecks, TheVersionTextIsWrittenAsUtf8WithoutLosingABit) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    std::string argument;
    std::string written;
  };
  for (const Case& c :
       {Case{"plain ASCII, no line end added", "2.0 (build 17)", "2.0 (build 17)"},
        Case{"UTF-8 kept", "v\xc3\xa9rsion \xe2\x98\x85", "v\xc3\xa9rsion \xe2\x98\x85"},
        Case{"other bytes read as Latin-1", "v\xe9rsion \xff", "v\xc3\xa9rsion \xc3\xbf"},
        Case{"empty text", "", ""}, Case{"a line end passed on", "1.0\n", "1.0\n"}}) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.mkdir(kSupport);
    box.write(kVersion, "an earlier, longer version text");
    expectQuiet(box.run({"fileChecks", c.argument, "ignored"}));
    EXPECT_EQ(box.read(kVersion), c.written);
  }
}

TEST(FileChecks, AnEarlierMarkerSurvivesAndTheLatestTextWins) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.mkdir(kSupport);
  box.copyFixture("systemversion/10.7.2.plist", kSystemVersion);
  expectQuiet(box.run({"fileChecks", "1.0"}));
  box.copyFixture("systemversion/10.6.8.plist", kSystemVersion);
  expectQuiet(box.run({"fileChecks", "1.1"}));
  EXPECT_EQ(box.read(kVersion), "1.1");
  EXPECT_EQ(box.read(kMarker), "Upgraded");
}

TEST(FileChecks, WithoutTheFolderOrTheArgumentNothingIsWritten) {
  REQUIRE_SANDBOX();
  Sandbox missingFolder;
  missingFolder.copyFixture("systemversion/10.7.2.plist", kSystemVersion);
  Snapshot before = snapshot(missingFolder);
  expectQuiet(missingFolder.run({"fileChecks", "1.0"}));
  EXPECT_TRUE(diff(before, snapshot(missingFolder)).empty());

  Sandbox noArgument;
  noArgument.mkdir(kSupport);
  noArgument.copyFixture("systemversion/10.7.2.plist", kSystemVersion);
  before = snapshot(noArgument);
  expectQuiet(noArgument.run({"fileChecks"}));
  EXPECT_TRUE(diff(before, snapshot(noArgument)).empty());
}

// The version files go only into a folder of root's that nobody else may write: a link in the
// folder's place is not followed, and a folder its owner or others could change gets nothing.
TEST(FileChecks, NothingIsWrittenIntoASupportFolderOthersCouldChange) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    void (*prepare)(Sandbox&);
  };
  const Case cases[] = {
      {"a link to a folder of root's",
       [](Sandbox& b) {
         b.mkdir("/Library/Elsewhere");
         b.symlink("/Library/Elsewhere", kSupport);
       }},
      {"a folder of the user that only the user may write",
       [](Sandbox& b) { b.mkdir(kSupport, 0755, kUser, kUser); }},
      {"a folder of root's that its group may write",
       [](Sandbox& b) { b.mkdir(kSupport, 0775, 0, kUser); }},
      {"a folder of root's that everyone may write", [](Sandbox& b) { b.mkdir(kSupport, 01777); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    c.prepare(box);
    box.copyFixture("systemversion/10.7.2.plist", kSystemVersion);
    const Snapshot before = snapshot(box);
    expectQuiet(box.run({"fileChecks", "3.1.4"}));
    EXPECT_TRUE(diff(before, snapshot(box)).empty()) << "nothing written anywhere";
  }
}

TEST(DelOldStartup, RemovesTheOldStartupItemWithEverythingInIt) {
  REQUIRE_SANDBOX();
  for (bool present : {true, false}) {
    SCOPED_TRACE(present ? "present" : "missing");
    Sandbox box;
    if (present) {
      box.write("/Library/StartupItems/Quon/Quon", "#!/bin/sh\n", 0755);
      box.write("/Library/StartupItems/Quon/Resources/a/b/c", "x");
      box.symlink(kApplicationSupport, "/Library/StartupItems/Quon/link");
    }
    box.write("/Library/Application Support/keep", "x");
    box.write("/Library/StartupItems/Other/keep", "x");
    expectQuiet(box.run({"del-oldstartup"}));
    EXPECT_FALSE(box.exists(kOldStartupItem));
    EXPECT_EQ(box.read("/Library/StartupItems/Other/keep"), "x");
    EXPECT_EQ(box.read("/Library/Application Support/keep"), "x");
    EXPECT_TRUE(box.toolCalls().empty());
  }
}

// These commands name their folders as folders ("/etc/ppp/", "/Library/StartupItems/Quon/"),
// and a path with a trailing slash resolves only to a folder: a link there is removed as a
// link, its target staying, and anything else that is no folder is left alone.
TEST(FolderRemoval, OnlyAFolderOrALinkInItsPlaceIsRemoved) {
  REQUIRE_SANDBOX();
  struct Command {
    const char* word;
    const char* folder;
    int status;  // "uninstall" finds no shared secret here
  };
  struct Kind {
    const char* name;
    void (*make)(Sandbox&, const char* path);
    bool removed;
  };
  const Kind kinds[] = {
      {"a folder", [](Sandbox& b, const char* p) { b.write(std::string(p) + "/a/file", "x"); },
       true},
      {"a link to a folder", [](Sandbox& b, const char* p) { b.symlink("/var/elsewhere", p); },
       true},
      {"a regular file", [](Sandbox& b, const char* p) { b.write(p, "a file of its own"); }, false},
      {"a FIFO",
       [](Sandbox& b, const char* p) {
         b.mkdir(std::filesystem::path(p).parent_path().string());
         ASSERT_EQ(::mkfifo(b.host(p).c_str(), 0600), 0);
       },
       false},
  };
  for (const Command& c : {Command{"del-users", kPppDir, 0}, Command{"uninstall", kPppDir, 255},
                           Command{"del-oldstartup", kOldStartupItem, 0},
                           Command{"stopServerOld", kOldStartupItem, 0}}) {
    for (const Kind& k : kinds) {
      SCOPED_TRACE(std::string(c.word) + ": " + k.name);
      Sandbox box;
      box.write("/var/elsewhere/keep", "kept");
      k.make(box, c.folder);
      const std::string kind = std::filesystem::is_fifo(box.host(c.folder)) ? "fifo" : "file";
      expectQuiet(box.run({c.word}), c.status);
      EXPECT_EQ(box.exists(c.folder), !k.removed);
      EXPECT_EQ(box.read("/var/elsewhere/keep"), "kept");
      if (k.removed) continue;
      EXPECT_EQ(std::filesystem::is_fifo(box.host(c.folder)) ? "fifo" : "file", kind);
      if (kind == "file") {
        EXPECT_EQ(box.read(c.folder), "a file of its own");
      }
    }
  }
}

}  // namespace
}  // namespace e2e
