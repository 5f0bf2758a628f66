#include "host/fs/atomic_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/fs/files.h"
#include "temp_dir.h"

namespace {

// Runs once, just before the next flock() of this test binary with exactly these operation
// bits: a test puts another helper's step into the window before a lock.
struct FlockHook {
  int operation = 0;
  std::function<void()> before;
};
FlockHook flockHook;

}  // namespace

// The test binary's own flock(): the hook, then the C library's.
extern "C" int flock(int fd, int operation) {
  using Flock = int (*)(int, int);
  static const auto real = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
  if (flockHook.before && operation == flockHook.operation) {
    const std::function<void()> before = std::move(flockHook.before);
    flockHook.before = nullptr;
    before();
  }
  return real(fd, operation);
}

namespace host {
namespace {

using testing_support::TempDir;

// The names of the folder that look like the helper's temporaries.
std::vector<std::string> temporariesIn(const TempDir& dir) {
  std::vector<std::string> out;
  for (const std::string& name : dir.names()) {
    if (name.starts_with(".quon-")) out.push_back(name);
  }
  return out;
}

// Whether another open file description could take the lock of the file now.
bool lockable(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST(AtomicFile, ItsTemporaryIsLockedUntilItIsGone) {
  TempDir dir;
  AtomicFile file(openFolderForNewFiles(dir.path().c_str()), "job.plist");
  ASSERT_TRUE(file.valid());
  const std::vector<std::string> temporaries = temporariesIn(dir);
  ASSERT_EQ(temporaries.size(), 1u);
  EXPECT_FALSE(lockable(dir / temporaries[0]));
  ASSERT_TRUE(file.write("new"));
  ASSERT_TRUE(file.finish(0, 0, 0644));
  ASSERT_TRUE(file.commit(Replace::yes));
  EXPECT_EQ(dir.read("job.plist"), "new");
  EXPECT_EQ(dir.count(), 1u);
}

// A helper that writes into the folder meanwhile leaves the live temporary alone.
TEST(AtomicFile, AnotherWriteLeavesALiveTemporary) {
  TempDir dir;
  AtomicFile file(openFolderForNewFiles(dir.path().c_str()), "users.plist");
  ASSERT_TRUE(file.valid());
  ASSERT_TRUE(writeFileAtomically((dir / "lastVersion.txt").c_str(), "1.0", 0644));
  ASSERT_TRUE(placeNewFile((dir / "SystemKey").c_str(), "key", {0, 0, 0400}));
  EXPECT_EQ(temporariesIn(dir).size(), 1u);
  ASSERT_TRUE(file.write("list"));
  ASSERT_TRUE(file.finish(0, 0, 0600));
  EXPECT_TRUE(file.commit(Replace::yes));
  EXPECT_EQ(dir.read("users.plist"), "list");
}

// Another helper takes the new temporary for a left-behind one before its writer locks it: the
// writer notices and carries on under a new name.
TEST(AtomicFile, ATemporaryRemovedBeforeItsLockIsMadeAgain) {
  TempDir dir;
  std::string removed;
  flockHook = {LOCK_EX, [&] {
                 removed = temporariesIn(dir).at(0);
                 (void)::unlink((dir / removed).c_str());
               }};
  AtomicFile file(openFolderForNewFiles(dir.path().c_str()), "users.plist");
  flockHook = {};
  ASSERT_FALSE(removed.empty()) << "the writer took no lock";
  ASSERT_TRUE(file.valid());
  const std::vector<std::string> temporaries = temporariesIn(dir);
  ASSERT_EQ(temporaries.size(), 1u);
  EXPECT_NE(temporaries[0], removed);
  ASSERT_TRUE(file.write("list"));
  ASSERT_TRUE(file.finish(0, 0, 0600));
  EXPECT_TRUE(file.commit(Replace::yes));
  EXPECT_EQ(dir.read("users.plist"), "list");
}

// Between the cleaner's open and its lock the name comes to stand for another file: that file
// stays.
TEST(AtomicFile, ANameThatChangedHandsBeforeTheCleanersLockStays) {
  TempDir dir;
  const std::string name = ".quon-LeftBehind_0.tmp";
  dir.write(name, "left behind", 0600);
  dir.write("successor", "a new file", 0600);
  flockHook = {LOCK_EX | LOCK_NB,
               [&] { ASSERT_EQ(::rename((dir / "successor").c_str(), (dir / name).c_str()), 0); }};
  (void)openFolderForNewFiles(dir.path().c_str());
  const bool hookRan = !flockHook.before;
  flockHook = {};
  ASSERT_TRUE(hookRan) << "the cleaner took no lock";
  EXPECT_EQ(dir.read(name), "a new file");
}

TEST(AtomicFile, OnlyTemporariesThatKilledHelpersLeftAreRemoved) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&, const std::string&)> make;  // makes the entry `name`
    const char* entry;
    bool removed;
  };
  const auto file = [](uid_t uid) {
    return [uid](const TempDir& d, const std::string& name) {
      d.write(name, "partial", 0600);
      ASSERT_EQ(::chown((d / name).c_str(), uid, 0), 0);
    };
  };
  const auto rootFile = file(0);
  Fd held;  // a running writer's descriptor
  const std::vector<Case> cases = {
      {"left behind", rootFile, ".quon-AZaz09-_LeFt.tmp", true},
      {"left behind, empty",
       [](const TempDir& d, const std::string& name) { d.write(name, "", 0600); },
       ".quon-000000000000.tmp", true},
      {"another user's", file(4321), ".quon-AZaz09-_LeFt.tmp", false},
      {"with a second name",
       [](const TempDir& d, const std::string& name) {
         d.write(name, "partial", 0600);
         ASSERT_EQ(::link((d / name).c_str(), (d / "second").c_str()), 0);
       },
       ".quon-AZaz09-_LeFt.tmp", false},
      {"locked by a running writer",
       [&held](const TempDir& d, const std::string& name) {
         d.write(name, "partial", 0600);
         held = Fd(::open((d / name).c_str(), O_RDONLY | O_CLOEXEC));
         ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
       },
       ".quon-AZaz09-_LeFt.tmp", false},
      {"a folder", [](const TempDir& d, const std::string& name) { d.mkdir(name + "/sub"); },
       ".quon-AZaz09-_LeFt.tmp", false},
      {"a link",
       [](const TempDir& d, const std::string& name) {
         d.write("target", "x", 0600);
         d.symlink(d / "target", name);
       },
       ".quon-AZaz09-_LeFt.tmp", false},
      {"a FIFO",
       [](const TempDir& d, const std::string& name) {
         ASSERT_EQ(::mkfifo((d / name).c_str(), 0600), 0);
       },
       ".quon-AZaz09-_LeFt.tmp", false},
      {"eleven random characters", rootFile, ".quon-AZaz09-_LeF.tmp", false},
      {"thirteen random characters", rootFile, ".quon-AZaz09-_LeFtX.tmp", false},
      {"a character outside the alphabet", rootFile, ".quon-AZaz09-.LeFt.tmp", false},
      {"another prefix", rootFile, ".Quon-AZaz09-_LeFt.tmp", false},
      {"no leading dot", rootFile, "quon-AZaz09-_LeFt.tmp", false},
      {"another suffix", rootFile, ".quon-AZaz09-_LeFt.plist", false},
      {"something after the suffix", rootFile, ".quon-AZaz09-_LeFt.tmp~", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir, c.entry);
    // What the administrator's tools are told was left behind, found without removing it.
    EXPECT_EQ(temporariesLeftBehind(dir.path().c_str()),
              c.removed ? std::vector<std::string>{c.entry} : std::vector<std::string>{});
    EXPECT_TRUE(dir.exists(c.entry));
    const Fd opened = openFolderForNewFiles(dir.path().c_str());
    EXPECT_TRUE(opened.valid());
    EXPECT_EQ(dir.exists(c.entry), !c.removed);
    if (dir.exists("second")) {
      EXPECT_EQ(dir.read("second"), "partial");
    }
    if (dir.exists("target")) {
      EXPECT_EQ(dir.read("target"), "x");
    }
  }
}

// Every write goes only into a folder of root's that nobody else may write; elsewhere nothing
// is written and nothing left behind is removed.
TEST(AtomicFile, NothingIsWrittenIntoAFolderOthersCouldChange) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;  // makes the folder "dir"
  };
  const std::vector<Case> cases = {
      {"a link to a folder of root's",
       [](const TempDir& d) {
         d.mkdir("real");
         d.symlink(d / "real", "dir");
       }},
      {"a folder of another user that only that user may write",
       [](const TempDir& d) {
         d.mkdir("dir");
         ASSERT_EQ(::chown((d / "dir").c_str(), 4321, 4321), 0);
       }},
      {"a folder its group may write",
       [](const TempDir& d) {
         d.mkdir("dir");
         ASSERT_EQ(::chmod((d / "dir").c_str(), 0775), 0);
       }},
      {"a folder everyone may write",
       [](const TempDir& d) {
         d.mkdir("dir");
         ASSERT_EQ(::chmod((d / "dir").c_str(), 01777), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    c.make(d);
    d.write("dir/.quon-LeftBehind_0.tmp", "partial", 0600);
    EXPECT_FALSE(writeFileAtomically((d / "dir/lastVersion.txt").c_str(), "1.0", 0644));
    EXPECT_FALSE(placeNewFile((d / "dir/SystemKey").c_str(), "key", {0, 0, 0400}));
    EXPECT_EQ(testing_support::namesIn(d / "dir"),
              std::vector<std::string>{".quon-LeftBehind_0.tmp"});
  }
}

}  // namespace
}  // namespace host
