// The support folder, the version markers and the old startup item.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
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

// The version list is only read, so a link in its place is followed.
TEST(FileChecks, WritesTheVersionAndTheMarkerFrom10_7On) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* systemVersion;  // fixture, or "" for none
    bool marker;
    bool throughALink = false;  // the list elsewhere, a link to it in its place
  };
  for (const Case& c :
       {Case{"systemversion/10.7.2.plist", true}, Case{"systemversion/10.15.plist", true},
        Case{"systemversion/11.3.plist", true}, Case{"systemversion/10.6.8.plist", false},
        Case{"systemversion/10.4.11.plist", false},
        Case{"misc/ipsec.opensource-toplevel-array.plist", false}, Case{"", false},
        Case{"systemversion/10.7.2.plist", true, true}}) {
    SCOPED_TRACE(std::string(*c.systemVersion != '\0' ? c.systemVersion : "no version list") +
                 (c.throughALink ? ", through a link" : ""));
    Sandbox box;
    box.mkdir(kSupport);
    if (c.throughALink) {
      box.copyFixture(c.systemVersion, "/var/root/SystemVersion.plist", 0600);
      box.symlink("/var/root/SystemVersion.plist", kSystemVersion);
    } else if (*c.systemVersion != '\0') {
      box.copyFixture(c.systemVersion, kSystemVersion);
    }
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
        Case{"empty text", "", ""}, Case{"a line end passed on", "1.0\n", "1.0\n"},
        Case{"format directives written as they are", "%s%n%s%n%x%p%%%99999999s",
             "%s%n%s%n%x%p%%%99999999s"}}) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.mkdir(kSupport);
    box.write(kVersion, "an earlier, longer version text");
    expectQuiet(box.run({"fileChecks", c.argument, "ignored"}));
    EXPECT_EQ(box.read(kVersion), c.written);
  }
}

// The caller's umask is not the files' mode: both are 0644 whatever it says.
TEST(FileChecks, TheFilesAre0644WhateverTheCallersUmask) {
  REQUIRE_SANDBOX();
  for (const char* umask : {"000", "077"}) {
    SCOPED_TRACE(std::string("umask ") + umask);
    Sandbox box;
    box.mkdir(kSupport);
    box.copyFixture("systemversion/10.7.2.plist", kSystemVersion);
    RunOptions o;
    o.prefix = std::string("umask ") + umask;
    expectQuiet(box.run({"fileChecks", "3.1.4"}, o));
    EXPECT_EQ(ownerAndMode(box.host(kVersion)), "0:10 0644");
    EXPECT_EQ(ownerAndMode(box.host(kMarker)), "0:10 0644");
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

// `depth` folders, one in the other, below the host path `top`, each holding a file: named
// `name` with a "d" or an "f" in front. Made through descriptors, since the whole path may be
// longer than a path may be. False when it could not be made.
bool makeDeepTree(const std::string& top, int depth, const std::string& name) {
  std::filesystem::create_directories(top);
  const std::string dirName = "d" + name, fileName = "f" + name;
  int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth && dir >= 0; ++i) {
    const int file = ::openat(dir, fileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (file >= 0) ::close(file);
    const bool made = file >= 0 && ::mkdirat(dir, dirName.c_str(), 0755) == 0;
    const int sub = made ? ::openat(dir, dirName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(dir);
    dir = sub;
  }
  if (dir < 0) return false;
  ::close(dir);
  return true;
}

// Clears the immutable flag of a host path when the test ends, so that the scratch root can go.
class ImmutableFlag {
 public:
  explicit ImmutableFlag(std::string path) : path_(std::move(path)) {}
  ImmutableFlag(const ImmutableFlag&) = delete;
  ImmutableFlag& operator=(const ImmutableFlag&) = delete;
  ~ImmutableFlag() { (void)runOnHost({"chattr", "-i", path_}); }
  // Sets the flag; the reason when the file system refuses it.
  [[nodiscard]] std::optional<std::string> set() const {
    const RunResult r = runOnHost({"chattr", "+i", path_});
    if (r.status != 0) return "chattr +i is refused here: " + r.log;
    return std::nullopt;
  }

 private:
  std::string path_;
};

// Trees that strain a removal: many entries, names of the longest length, a depth past
// PATH_MAX or past the caller's descriptor limit, a mount inside, an entry that cannot go. Each
// run ends, and exactly what could not be removed is left: the mount point with what is
// mounted there, the immutable file with its folders.
TEST(FolderRemoval, HardTreesAreRemovedAsFarAsTheyCanBe) {
  REQUIRE_SANDBOX();
  const std::string longName(254, 'n');  // 255 bytes with the "d" or "f" in front
  struct Case {
    const char* name;
    std::function<void(Sandbox&, RunOptions&)> make;
    int entries;       // in /etc/ppp before the run, as find counts them
    std::string left;  // what is in /etc/ppp afterwards, as find lists it, or "gone"
  };
  const Case cases[] = {
      {"100,000 files on a tmpfs",
       [](Sandbox&, RunOptions& o) {
         o.bwrapArgs = {"--tmpfs", kPppDir};
         o.before = {steps::program({kStubInside, "tree", kPppDir, "100", "1000"})};
       },
       100'100, ""},
      {"folders 255 bytes long, 40 deep, far past PATH_MAX",
       [&](Sandbox& b, RunOptions&) { ASSERT_TRUE(makeDeepTree(b.host(kPppDir), 40, longName)); },
       80, "gone"},
      {"300 deep under the caller's limit of 16 descriptors",
       [](Sandbox& b, RunOptions& o) {
         ASSERT_TRUE(makeDeepTree(b.host(kPppDir), 300, "x"));
         o.prefix = "ulimit -n 16";
       },
       600, "gone"},
      {"a bind mount inside",
       [](Sandbox& b, RunOptions& o) {
         b.write("/var/mounted/keep", "kept");
         b.write("/etc/ppp/a/file", "x");
         b.mkdir("/etc/ppp/a/mnt");
         o.bwrapArgs = {"--bind", b.host("/var/mounted"), "/etc/ppp/a/mnt"};
       },
       4, "./a\n./a/mnt\n./a/mnt/keep\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    RunOptions o;
    c.make(box, o);
    steps::Step found = steps::program({"find", kPppDir, "-mindepth", "1"});
    found.intoNext = true;
    steps::Step counted = steps::program({"wc", "-l"});
    counted.out = "/run/quon-test/entries";
    o.before.insert(o.before.end(), {found, counted});
    // What is left, as paths from the folder, sorted, the first 20; nothing when it is gone.
    steps::Step left = steps::program({"find", kPppDir, "-mindepth", "1", "-printf", "./%P\\n"});
    left.name = "left";
    left.intoNext = true;
    left.mayFail = true;
    steps::Step sorted = steps::program({"sort"});
    sorted.env = {"LC_ALL=C"};
    sorted.intoNext = true;
    steps::Step first = steps::program({"head", "-n", "20"});
    first.out = "/run/quon-test/left";
    o.after = {left, sorted, first};
    const RunResult r = box.run({"del-users"}, o);
    expectQuiet(r);
    EXPECT_EQ(box.read("/run/quon-test/entries"), std::to_string(c.entries) + "\n");
    const bool gone = steps::find(r.steps, "left")->status != 0;  // find's, for a missing folder
    EXPECT_EQ(gone ? "gone" : box.read("/run/quon-test/left").value_or(""), c.left);
  }
  {
    SCOPED_TRACE("an immutable file");
    Sandbox box;
    box.write("/etc/ppp/sub/locked", "x");
    box.write("/etc/ppp/sub/other", "x");
    box.write("/etc/ppp/users.plist", "x");
    ASSERT_TRUE(makeDeepTree(box.host("/etc/ppp/deep"), 10, "x"));
    const ImmutableFlag flag(box.host("/etc/ppp/sub/locked"));
    if (const auto reason = flag.set()) GTEST_SKIP() << *reason;
    expectQuiet(box.run({"del-users"}));
    EXPECT_EQ(namesIn(box, kPppDir), std::vector<std::string>{"sub"});
    EXPECT_EQ(namesIn(box, "/etc/ppp/sub"), std::vector<std::string>{"locked"});
  }
}

}  // namespace
}  // namespace e2e
