// "users", "remote-access", "copystartup", "show", "hide" and "del-users" on the sandbox's
// tree, with the files staged by the front-end's user (or by someone else).
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "reliability.h"

namespace e2e {
namespace {

// One staged file and what becomes of it.
struct Row {
  const char* command;
  const char* staged;
  const char* installed;
  bool replaces;           // whether an installed file gives way
  const char* attributes;  // of the installed file, with group "wheel" (10)
};
const std::vector<Row> kRows = {
    {"users", kStagedUserList, kUserList, true, "0:10 0600"},
    {"users", kStagedChapSecrets, kChapSecrets, true, "0:10 0600"},
    {"remote-access", kStagedConfig, kConfig, true, "0:10 0644"},
    {"copystartup", kStagedL2tp, kL2tp, false, "0:10 0644"},
    {"copystartup", kStagedPptp, kPptp, false, "0:10 0644"},
};

std::string stagedContent(const Row& row) { return std::string("staged for ") + row.installed; }

std::string parentOf(const char* path) {
  return std::filesystem::path(path).parent_path().string();
}

TEST(StagedFiles, EveryRowMovesItsFileWithItsAttributes) {
  REQUIRE_SANDBOX();
  struct Variant {
    const char* name;
    bool otherFs;
    bool installedBefore;
    mode_t stagedMode;
  };
  for (const Variant& v : {Variant{"fresh install", false, false, 0644},
                           Variant{"over an installed file", false, true, 0644},
                           Variant{"/tmp on a tmpfs, setid bits staged", true, false, 06777},
                           Variant{"/tmp on a tmpfs, over an installed file", true, true, 0644}}) {
    for (const Row& row : kRows) {
      SCOPED_TRACE(std::string(v.name) + ": " + row.staged);
      Sandbox box(Sandbox::Options{.tmpOnOtherFs = v.otherFs});
      box.write(row.staged, stagedContent(row), v.stagedMode, kUser, kUser);
      if (v.installedBefore) box.write(row.installed, "installed", 0640, kUser, kUser);
      expectQuiet(box.run({row.command}));
      const bool moved = !v.installedBefore || row.replaces;
      EXPECT_EQ(box.exists(row.staged), !moved);
      EXPECT_EQ(box.read(row.installed), moved ? stagedContent(row) : "installed");
      EXPECT_EQ(ownerAndMode(box.host(row.installed)), moved ? row.attributes : "1000:1000 0640");
      EXPECT_EQ(namesIn(box, parentOf(row.installed)),
                std::vector<std::string>{std::filesystem::path(row.installed).filename()})
          << "only the installed file, no temporary";
    }
  }
}

TEST(StagedFiles, ExtraArgumentsAreIgnored) {
  REQUIRE_SANDBOX();
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.staged);
    Sandbox box;
    box.write(row.staged, stagedContent(row), 0644, kUser, kUser);
    expectQuiet(box.run({row.command, "--no-replace", "/tmp/other"}));
    EXPECT_FALSE(box.exists(row.staged));
    EXPECT_EQ(box.read(row.installed), stagedContent(row));
  }
}

TEST(StagedFiles, UsersCreatesThePppFolderAndInstallsBothFiles) {
  REQUIRE_SANDBOX();
  for (const bool wheel : {true, false}) {
    SCOPED_TRACE(wheel ? "with a wheel group" : "without a wheel group");
    Sandbox box(Sandbox::Options{.wheelGroup = wheel});
    box.write(kStagedUserList, "<plist/>", 0644, kUser, kUser);
    box.write(kStagedChapSecrets, "alice * pw *\n", 0644, kUser, kUser);
    expectQuiet(box.run({"users"}));
    EXPECT_EQ(ownerAndMode(box.host(kPppDir)), "0:0 0755");
    EXPECT_FALSE(box.exists(kStagedUserList));
    EXPECT_FALSE(box.exists(kStagedChapSecrets));
    const std::string attributes = wheel ? "0:10 0600" : "0:0 0600";
    EXPECT_EQ(ownerAndMode(box.host(kUserList)), attributes);
    EXPECT_EQ(ownerAndMode(box.host(kChapSecrets)), attributes);
  }
}

TEST(StagedFiles, UsersSetsTheAttributesOfInstalledFilesWithNothingStaged) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.write(kUserList, "list", 0644, kUser, kUser);
  box.write(kChapSecrets, "secrets", 0666, kUser, 0);
  expectQuiet(box.run({"users"}));
  EXPECT_EQ(ownerAndMode(box.host(kUserList)), "0:10 0600");
  EXPECT_EQ(ownerAndMode(box.host(kChapSecrets)), "0:10 0600");
  EXPECT_EQ(box.read(kUserList), "list");
  EXPECT_EQ(box.read(kChapSecrets), "secrets");
}

TEST(StagedFiles, AStagedLinkStaysWhileTheOtherFileMoves) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.write("/tmp/elsewhere.plist", "linked", 0644, kUser, kUser);
  box.symlink("/tmp/elsewhere.plist", kStagedUserList);
  box.write(kStagedChapSecrets, "alice * pw *\n", 0644, kUser, kUser);
  box.write(kUserList, "installed list", 0644, kUser, kUser);
  expectQuiet(box.run({"users"}));
  EXPECT_TRUE(box.exists(kStagedUserList));
  EXPECT_EQ(box.read(kUserList), "installed list");
  EXPECT_EQ(box.read(kChapSecrets), "alice * pw *\n");
  EXPECT_FALSE(box.exists(kStagedChapSecrets));
  EXPECT_EQ(ownerAndMode(box.host(kUserList)), "0:10 0600") << "attributes still applied";
  EXPECT_EQ(ownerAndMode(box.host("/tmp/elsewhere.plist")), "1000:1000 0644");
}

// Whatever the staged name is, unless a lone regular file of the real user, or of root and
// readable by others, nothing is installed and the name is left exactly as it was.
TEST(StagedFiles, OnlyALoneRegularFileOfTheRealUserOrAReadableOneOfRootIsMoved) {
  REQUIRE_SANDBOX();
  struct Kind {
    const char* name;
    std::function<void(Sandbox&, const char*)> make;
    bool moved;
    uid_t caller = kUser;  // the real uid the helper is started with
  };
  const std::vector<Kind> kinds = {
      {"file of the real user",
       [](Sandbox& b, const char* p) { b.write(p, "x", 0600, kUser, kUser); }, true},
      {"file of root that only root may read, the helper started by root",
       [](Sandbox& b, const char* p) { b.write(p, "x", 0600, 0, 0); }, true, 0},
      {"file of the real user that only root may read",
       [](Sandbox& b, const char* p) { b.write(p, "x", 0000, kUser, kUser); }, true},
      {"file of root readable by others",
       [](Sandbox& b, const char* p) { b.write(p, "x", 0604, 0, 0); }, true},
      {"file of root readable by root alone",
       [](Sandbox& b, const char* p) { b.write(p, "x", 0600, 0, 0); }, false},
      {"file of root readable by its group, not by others",
       [](Sandbox& b, const char* p) { b.write(p, "x", 0640, 0, 0); }, false},
      {"file of a third user",
       [](Sandbox& b, const char* p) { b.write(p, "x", 0644, kOtherUser, kOtherUser); }, false},
      {"symbolic link to a file of the user",
       [](Sandbox& b, const char* p) {
         b.write("/tmp/target", "x", 0644, kUser, kUser);
         b.symlink("/tmp/target", p);
       },
       false},
      {"hard link to a root file",
       [](Sandbox& b, const char* p) {
         b.write("/etc/master.passwd", "root:secret", 0600, 0, 0);
         ASSERT_EQ(::link(b.host("/etc/master.passwd").c_str(), b.host(p).c_str()), 0);
       },
       false},
      {"hard link to another file of the user",
       [](Sandbox& b, const char* p) {
         b.write("/tmp/other", "x", 0644, kUser, kUser);
         ASSERT_EQ(::link(b.host("/tmp/other").c_str(), b.host(p).c_str()), 0);
       },
       false},
      {"FIFO",
       [](Sandbox& b, const char* p) {
         ASSERT_EQ(b.runStep(steps::programAs(steps::user(kUser), {"mkfifo", p})).status, 0);
       },
       false},
      {"device node",
       [](Sandbox& b, const char* p) {
         ASSERT_EQ(::mknod(b.host(p).c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
       },
       false},
      {"directory", [](Sandbox& b, const char* p) { b.mkdir(p, 0755, kUser, kUser); }, false},
  };
  for (const char* staged : {kStagedUserList, kStagedConfig, kStagedL2tp}) {
    const Row& row = *std::find_if(kRows.begin(), kRows.end(),
                                   [&](const Row& r) { return std::string(r.staged) == staged; });
    for (const Kind& k : kinds) {
      SCOPED_TRACE(std::string(staged) + ": " + k.name);
      Sandbox box;
      box.mkdir(kPppDir);
      k.make(box, staged);
      const Snapshot before = snapshot(box);
      RunOptions o;
      o.realUid = k.caller;
      const RunResult r = box.run({row.command}, o);
      expectQuiet(r);
      if (k.moved) {
        EXPECT_FALSE(box.exists(staged));
        EXPECT_TRUE(box.exists(row.installed));
        continue;
      }
      EXPECT_TRUE(diff(before, snapshot(box)).empty()) << "nothing changed at all";
    }
  }
}

// Neither an install nor a change of attributes happens in a /etc/ppp that is no folder of
// root's alone. Each list there is 0640, a mode that "users", "show" and "hide" would all change.
TEST(StagedFiles, APppPathThatIsNoFolderOfRootsGetsNothing) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    std::function<void(Sandbox&)> make;
  };
  const Case cases[] = {
      Case{"a regular file", [](Sandbox& b) { b.write(kPppDir, "not a folder"); }},
      Case{"a link to a folder elsewhere",
           [](Sandbox& b) {
             b.mkdir("/var/elsewhere");
             b.write("/var/elsewhere/users.plist", "old", 0640, kUser, kUser);
             b.symlink("/var/elsewhere", kPppDir);
           }},
      Case{"a folder of root's that others may write",
           [](Sandbox& b) {
             b.mkdir(kPppDir, 0777);
             b.write(kUserList, "old", 0640, 0, 10);
           }},
      // Its owner could swap the installed files for others at will.
      Case{"a folder of the user that only the user may write",
           [](Sandbox& b) {
             b.mkdir(kPppDir, 0755, kUser, kUser);
             b.write(kUserList, "old", 0640, kUser, kUser);
           }},
  };
  for (const char* command : {"users", "show", "hide"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(command) + ": " + c.name);
      Sandbox box;
      c.make(box);
      box.write(kStagedUserList, "list", 0644, kUser, kUser);
      box.write(kStagedChapSecrets, "secrets", 0644, kUser, kUser);
      const Snapshot before = snapshot(box);
      expectQuiet(box.run({command}));
      EXPECT_TRUE(diff(before, snapshot(box)).empty()) << "nothing changed at all";
    }
  }
}

// The installed list may be a link to a file elsewhere: no command changes that file.
TEST(StagedFiles, AnInstalledListThatIsALinkNeverChangesItsTarget) {
  REQUIRE_SANDBOX();
  for (const char* command : {"users", "show", "hide"}) {
    SCOPED_TRACE(command);
    Sandbox box;
    box.write("/var/db/list.plist", "elsewhere", 0640, kUser, kUser);
    box.mkdir(kPppDir);
    box.symlink("/var/db/list.plist", kUserList);
    expectQuiet(box.run({command}));
    EXPECT_EQ(ownerAndMode(box.host("/var/db/list.plist")), "1000:1000 0640");
    EXPECT_EQ(box.read("/var/db/list.plist"), "elsewhere");
    EXPECT_TRUE(std::filesystem::is_symlink(box.host(kUserList)));
  }
  // A staged list takes the place of the link itself.
  Sandbox box;
  box.write("/var/db/list.plist", "elsewhere", 0640, kUser, kUser);
  box.mkdir(kPppDir);
  box.symlink("/var/db/list.plist", kUserList);
  box.write(kStagedUserList, "new list", 0644, kUser, kUser);
  expectQuiet(box.run({"users"}));
  EXPECT_FALSE(std::filesystem::is_symlink(box.host(kUserList)));
  EXPECT_EQ(box.read(kUserList), "new list");
  EXPECT_EQ(box.read("/var/db/list.plist"), "elsewhere");
}

// The caller keeps a descriptor open for writing on a staged file and writes through it once
// the command is done. The installed file is a copy of its own, so the write does not reach it.
TEST(StagedFiles, ADescriptorTheCallerKeptNeverReachesTheInstalledFile) {
  REQUIRE_SANDBOX();
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.staged);
    Sandbox box;
    box.write(row.staged, stagedContent(row), 0644, kUser, kUser);
    RunOptions o;
    o.before.push_back(
        steps::program({"mkfifo", "-m", "666", "/run/quon-test/opened", "/run/quon-test/go"}));
    steps::Step caller = steps::programAs(
        steps::user(kUser), {"/bin/quon-stub", "append-when-told", row.staged,
                             "/run/quon-test/opened", "/run/quon-test/go", " and more"});
    caller.name = "caller";
    caller.background = true;
    caller.out = "/run/quon-test/held";
    o.before.push_back(std::move(caller));
    o.settleExcept = {"quon-stub"};  // the caller waits for its turn after the run
    o.after.push_back(steps::writeFile("/run/quon-test/go", "\n"));
    steps::Step wait;
    wait.await = "caller";
    o.after.push_back(std::move(wait));
    steps::Step helper = steps::programAs(kFrontEnd, {kHelperInside, row.command});
    helper.gate = "/run/quon-test/opened";  // once the caller holds its descriptor
    expectQuiet(box.runStep(std::move(helper), o));
    EXPECT_EQ(box.read("/run/quon-test/held"), stagedContent(row) + " and more")
        << "the caller's write went nowhere";
    EXPECT_FALSE(box.exists(row.staged));
    EXPECT_EQ(box.read(row.installed), stagedContent(row));
  }
}

// ACLs and extended attributes the caller set on its staged file stay with that file: the
// installed copy carries none, so nobody the caller named can read or change it.
TEST(StagedFiles, AclsAndExtendedAttributesStayBehind) {
  REQUIRE_SANDBOX();
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.staged);
    Sandbox box;
    box.write(row.staged, stagedContent(row), 0644, kUser, kUser);
    for (const std::vector<std::string>& mark :
         {std::vector<std::string>{"setfacl", "-m", "u:1001:rw", row.staged},
          std::vector<std::string>{"setfattr", "-n", "user.origin", "-v", "caller", row.staged}}) {
      const RunResult marked = box.runStep(steps::programAs(steps::user(kUser), mark));
      if (marked.status != 0)
        GTEST_SKIP() << "the file system refuses ACLs or xattrs: " << marked.err;
    }
    // What each file carries, as getfattr and getfacl list it: the staged file before the run,
    // to show that the listing sees what the caller set, and the installed file after it.
    const auto listing = [](const char* path, const std::string& into) {
      steps::Step attributes =
          steps::program({"getfattr", "--absolute-names", "-d", "-m", "-", path});
      attributes.out = "/run/quon-test/" + into + ".xattr";
      attributes.errToOut = true;
      steps::Step acl = steps::program({"getfacl", "--absolute-names", "--skip-base", path});
      acl.out = "/run/quon-test/" + into + ".acl";
      acl.errToOut = true;
      return steps::Steps{attributes, acl};
    };
    RunOptions o;
    o.before = listing(row.staged, "staged");
    o.after = listing(row.installed, "installed");
    expectQuiet(box.run({row.command}, o));
    EXPECT_NE(box.read("/run/quon-test/staged.xattr").value_or("").find("user.origin=\"caller\""),
              std::string::npos);
    EXPECT_NE(box.read("/run/quon-test/staged.acl").value_or("").find("user:mallory:rw-"),
              std::string::npos);
    EXPECT_EQ(box.read(row.installed), stagedContent(row));
    EXPECT_EQ(box.read("/run/quon-test/installed.xattr"), "");
    EXPECT_EQ(box.read("/run/quon-test/installed.acl"), "");
    EXPECT_EQ(ownerAndMode(box.host(row.installed)), row.attributes);
  }
}

// A link at the installed path that points nowhere: the install replaces the link itself or,
// where an installed file stays, keeps it; nothing is ever made where the link points.
TEST(StagedFiles, ADanglingLinkAtTheDestinationMakesNothingAtItsTarget) {
  REQUIRE_SANDBOX();
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.installed);
    Sandbox box;
    box.mkdir(kPppDir);
    box.symlink("/var/db/planted", row.installed);
    box.write(row.staged, stagedContent(row), 0644, kUser, kUser);
    expectQuiet(box.run({row.command}));
    EXPECT_FALSE(box.exists("/var/db/planted"));
    EXPECT_EQ(std::filesystem::is_symlink(box.host(row.installed)), !row.replaces);
    EXPECT_EQ(box.exists(row.staged), !row.replaces);
    if (row.replaces) {
      EXPECT_EQ(box.read(row.installed), stagedContent(row));
    }
  }
}

// A destination on a full file system: the installed and the staged file stay as they were,
// and no partial copy is left. A tmpfs without a size limit counts no blocks, and takes what
// fits in memory.
TEST(StagedFiles, AFullDiskLeavesBothFiles) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* command;
    const char* dir;
    const char* name;
  };
  struct Space {
    const char* name;
    const char* tmpfsSize;  // null: a tmpfs mounted with size=0, which has no limit
    std::size_t bytes;
    bool fits;
  };
  for (const Case& c : {Case{"users", kPppDir, "users.plist"},
                        Case{"remote-access", kConfigDir, "com.apple.RemoteAccessServers.plist"}}) {
    for (const Space& space : {Space{"a file that fits", "65536", 1000, true},
                               Space{"a file too big", "65536", 1 << 20, false},
                               Space{"no size limit", nullptr, 1 << 20, true}}) {
      SCOPED_TRACE(std::string(c.command) + ", " + space.name);
      const bool fits = space.fits;
      Sandbox box(Sandbox::Options{.tmpOnOtherFs = true});
      const std::string staged = std::string("/tmp/") + c.name;
      const std::string installed = std::string(c.dir) + "/" + c.name;
      const std::string content(space.bytes, 'x');
      box.write(staged, content, 0644, kUser, kUser);
      RunOptions o;
      if (space.tmpfsSize) {
        o.bwrapArgs = {"--size", space.tmpfsSize, "--tmpfs", c.dir};
      } else {
        o.bwrapArgs = {"--tmpfs", c.dir, "--cap-add", "CAP_SYS_ADMIN"};
        o.before = {
            steps::program({"mount", "-t", "tmpfs", "-o", "size=0,mode=0755", "none", c.dir})};
      }
      for (steps::Step& s : oldFileIn(installed)) o.before.push_back(std::move(s));
      o.after = copiedOut(c.dir, installed);
      expectQuiet(box.run({c.command}, o));
      EXPECT_EQ(box.read("/run/quon-test/left"), std::string(c.name) + "\n");
      EXPECT_EQ(box.read("/run/quon-test/installed"), fits ? content : "old");
      EXPECT_EQ(box.read(staged), fits ? std::nullopt : std::optional(content));
    }
  }
}

// A killed helper leaves its temporary behind; the next install or write into that folder
// removes it. Only exactly that: a name of the temporaries' pattern, a regular file of root's
// with one link. Whatever else only looks like one stays, and so does what a link points at.
TEST(StagedFiles, TheNextWriteRemovesTemporariesThatKilledHelpersLeft) {
  REQUIRE_SANDBOX();
  const std::string left = ".quon-LeftBehind_0.tmp";
  const std::vector<std::string> kept = {
      ".quon-OfTheUser-01.tmp",  // the user's, not root's
      ".quon-TwoNames-001.tmp",  // a second name in /var/db
      ".quon-AFolder-0001.tmp",  ".quon-ALink-000001.tmp",   ".quon-Eleven-0001.tmp",
      ".quon-Thirteen-0001.tmp", ".quon-Not.Alphabet.tmp",   ".quon-LeftBehind_0.tmp~",
      "quon-LeftBehind_0.tmp",   ".quon-LeftBehind_0.plist",
  };
  struct Case {
    const char* name;
    const char* folder;
    std::vector<std::string> run;
    const char* written;
  };
  for (const Case& c : {Case{"an install", kPppDir, {"users"}, "users.plist"},
                        Case{"a write", kSupport, {"fileChecks", "1.0"}, "lastVersion.txt"}}) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.mkdir(c.folder);
    const std::string dir = std::string(c.folder) + "/";
    box.write(dir + left, "partial copy", 0600);
    box.write(dir + kept[0], "x", 0600, kUser, kUser);
    box.write(dir + kept[1], "x", 0600);
    ASSERT_EQ(::link(box.host(dir + kept[1]).c_str(), box.host("/var/db/second-name").c_str()), 0);
    box.write(dir + kept[2] + "/inside", "x", 0600);
    box.write("/var/db/target", "x", 0600);
    box.symlink("/var/db/target", dir + kept[3]);
    for (std::size_t i = 4; i < kept.size(); ++i) box.write(dir + kept[i], "x", 0600);
    box.write(kStagedUserList, "list", 0644, kUser, kUser);
    expectQuiet(box.run(c.run));
    std::vector<std::string> expected = kept;
    expected.emplace_back(c.written);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesIn(box, c.folder), expected);
    EXPECT_EQ(box.read(dir + kept[2] + "/inside"), "x");
    EXPECT_EQ(box.read("/var/db/target"), "x");
    EXPECT_EQ(box.read("/var/db/second-name"), "x");
  }
}

TEST(StagedFiles, CopystartupMovesEachListOnItsOwn) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.write(kStagedPptp, "pptp", 0644, kUser, kUser);
  expectQuiet(box.run({"copystartup"}));
  EXPECT_FALSE(box.exists(kL2tp));
  EXPECT_EQ(box.read(kPptp), "pptp");

  // The L2TP list is kept, the PPTP list still moves.
  box.write(kL2tp, "installed", 0644);
  box.write(kStagedL2tp, "l2tp", 0644, kUser, kUser);
  box.write(kStagedPptp, "pptp 2", 0644, kUser, kUser);
  std::filesystem::remove(box.host(kPptp));
  expectQuiet(box.run({"copystartup"}));
  EXPECT_EQ(box.read(kL2tp), "installed");
  EXPECT_TRUE(box.exists(kStagedL2tp));
  EXPECT_EQ(box.read(kPptp), "pptp 2");
}

// Helpers that race for the same list: the one installed file is never replaced.
TEST(StagedFiles, RacingCopystartupsInstallOnceAndNeverReplace) {
  REQUIRE_SANDBOX();
  RunOptions racers;
  for (int i = 0; i < 8; ++i) {
    steps::Step racer = steps::programAs(kFrontEnd, {kHelperInside, "copystartup"});
    racer.name = "racer";
    racer.out = "/run/quon-test/racer" + std::to_string(i);
    racer.errToOut = true;
    racer.background = true;
    racers.before.push_back(racer);
  }
  steps::Step all;
  all.await = "racer";
  for (const bool installedBefore : {false, true}) {
    SCOPED_TRACE(installedBefore ? "installed before" : "nothing installed");
    Sandbox box;
    box.write(kStagedL2tp, "staged", 0644, kUser, kUser);
    if (installedBefore) box.write(kL2tp, "installed", 0644);
    const RunResult r = box.runStep(all, racers);
    EXPECT_EQ(r.status, 0) << r.log;
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(box.read("/run/quon-test/racer" + std::to_string(i)), "");
    }
    EXPECT_EQ(box.read(kL2tp), installedBefore ? "installed" : "staged");
    EXPECT_EQ(box.exists(kStagedL2tp), installedBefore);
    EXPECT_EQ(namesIn(box, kLaunchDaemons),
              std::vector<std::string>{"com.brindlex.ppp.l2tp.plist"});
  }
}

std::string withGroupWheel(mode_t mode) {
  char text[16];
  (void)std::snprintf(text, sizeof text, "0:10 %04o", static_cast<unsigned>(mode));
  return text;
}

// The configuration and the launch-daemon lists keep the staged mode within 0644: whatever
// would let someone else write or run what root reads is dropped, what is private stays
// private. The "Disabled" rewrite of either service command keeps the same mode and group.
TEST(StagedFiles, TheConfigurationAndTheListsKeepTheirStagedModeWithin0644) {
  REQUIRE_SANDBOX();
  const std::string l2tp = fixtureBytes("launchd/com.openssh.sshd.plist");
  const std::string pptp = fixtureBytes("launchd/sampled.plist");
  for (const auto& [staged, installed] : std::vector<std::pair<mode_t, mode_t>>{{0600, 0600},
                                                                                {0640, 0640},
                                                                                {0644, 0644},
                                                                                {0400, 0400},
                                                                                {0666, 0644},
                                                                                {0755, 0644},
                                                                                {04755, 0644},
                                                                                {06777, 0644}}) {
    SCOPED_TRACE(withGroupWheel(staged));
    Sandbox box;
    box.write(kStagedConfig, activeServers({kL2tpId}), staged, kUser, kUser);
    box.write(kStagedL2tp, l2tp, staged, kUser, kUser);
    box.write(kStagedPptp, pptp, staged, kUser, kUser);
    expectQuiet(box.run({"remote-access"}));
    expectQuiet(box.run({"copystartup"}));
    const std::string expected = withGroupWheel(installed);
    for (const char* path : {kConfig, kL2tp, kPptp}) {
      EXPECT_EQ(ownerAndMode(box.host(path)), expected) << path << " installed";
    }
    for (const auto& [word, disabled] : {std::pair{"startServer", false}, {"stopServer", true}}) {
      expectQuiet(box.run({word}));
      EXPECT_TRUE(isRewrite(*box.read(kL2tp), withDisabled(l2tp, disabled).get())) << word;
      EXPECT_EQ(ownerAndMode(box.host(kL2tp)), expected) << "after " << word;
      EXPECT_EQ(ownerAndMode(box.host(kConfig)), expected) << "after " << word;
      EXPECT_EQ(box.read(kPptp), pptp) << "an unlisted service's list stays";
    }
  }
}

TEST(UserList, ShowAndHideChangeOnlyThePermissionsOfTheList) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.write(kUserList, "list", 0600, kUser, 10);
  box.write(kChapSecrets, "secrets", 0600, 0, 10);
  expectQuiet(box.run({"show"}));
  EXPECT_EQ(ownerAndMode(box.host(kUserList)), "1000:10 0644");
  EXPECT_EQ(ownerAndMode(box.host(kChapSecrets)), "0:10 0600");
  expectQuiet(box.run({"hide"}));
  EXPECT_EQ(ownerAndMode(box.host(kUserList)), "1000:10 0600");
  EXPECT_EQ(ownerAndMode(box.host(kChapSecrets)), "0:10 0600");
  EXPECT_EQ(box.read(kUserList), "list");
}

TEST(UserList, AListWithASecondNameIsNeverOpened) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.write("/etc/master.passwd", "root:secret", 0600, 0, 0);
  box.mkdir(kPppDir);
  ASSERT_EQ(::link(box.host("/etc/master.passwd").c_str(), box.host(kUserList).c_str()), 0);
  for (const char* command : {"show", "users"}) {
    SCOPED_TRACE(command);
    expectQuiet(box.run({command}));
    EXPECT_EQ(ownerAndMode(box.host("/etc/master.passwd")), "0:0 0600");
  }
}

TEST(UserList, ShowAndHideWithoutAListCreateNothing) {
  REQUIRE_SANDBOX();
  for (const bool pppFolder : {false, true}) {
    Sandbox box;
    if (pppFolder) box.mkdir(kPppDir);
    const Snapshot before = snapshot(box);
    expectQuiet(box.run({"show"}));
    expectQuiet(box.run({"hide"}));
    EXPECT_TRUE(diff(before, snapshot(box)).empty());
  }
}

TEST(UserList, DelUsersRemovesThePppFolderAndUsersMakesItAgain) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.write(kUserList, "list", 0600, 0, 10);
  box.write(kChapSecrets, "secrets", 0600, 0, 10);
  box.write("/etc/ppp/options", "lock", 0644);
  box.write("/etc/ppp/peers/vpn", "remote", 0644);
  expectQuiet(box.run({"del-users"}));
  EXPECT_FALSE(box.exists(kPppDir));

  const Snapshot before = snapshot(box);
  expectQuiet(box.run({"del-users"}));
  EXPECT_TRUE(diff(before, snapshot(box)).empty()) << "no folder: nothing happens";

  box.write(kStagedUserList, "list", 0644, kUser, kUser);
  expectQuiet(box.run({"users"}));
  EXPECT_EQ(ownerAndMode(box.host(kPppDir)), "0:0 0755");
  EXPECT_EQ(ownerAndMode(box.host(kUserList)), "0:10 0600");
}

}  // namespace
}  // namespace e2e
