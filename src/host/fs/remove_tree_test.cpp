#include "host/fs/remove_tree.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/base/fd.h"
#include "host/log/log_sink.h"
#include "syslog_stand_in.h"
#include "temp_dir.h"

namespace host {
namespace {

using testing_support::TempDir;

// The log's messages, each with its priority in front, and every scratch path as "DIR".
std::vector<std::string> logged(e2e::SyslogStandIn& log, const TempDir& dir) {
  std::vector<std::string> out;
  for (const std::string& line : log.lines()) {
    std::string message = e2e::messageOf(line);
    for (std::size_t at; (at = message.find(dir.path())) != std::string::npos;) {
      message.replace(at, dir.path().size(), "DIR");
    }
    out.push_back(message);
  }
  return out;
}

// Logging on for the test's scope, into a stand-in of its own.
class LogInto {
 public:
  explicit LogInto(const e2e::SyslogStandIn& log) { startLogTo(LogLevel::refusals, log.path()); }
  LogInto(const LogInto&) = delete;
  LogInto& operator=(const LogInto&) = delete;
  ~LogInto() { startLogTo(LogLevel::off, ""); }
};

TEST(RemoveTree, RemovesFoldersFilesAndLinksWithoutFollowingLinks) {
  TempDir dir;
  dir.write("outside/keep", "x");
  dir.write("tree/a/b/c/file", "x");
  dir.write("tree/a/other", "x");
  dir.mkdir("tree/empty");
  dir.symlink(dir / "outside", "tree/a/link-to-folder");
  dir.symlink(dir / "outside/keep", "tree/link-to-file");
  ASSERT_EQ(::mkfifo((dir / "tree/a/fifo").c_str(), 0600), 0);
  removeTree((dir / "tree/").c_str());
  EXPECT_FALSE(dir.exists("tree"));
  EXPECT_EQ(dir.read("outside/keep"), "x");
}

// A folder path, named by removeFolder() or by a trailing slash, resolves only to a folder: a
// link there goes as a link, and anything else that is no folder stays.
TEST(RemoveFolder, RemovesOnlyAFolderOrALinkInItsPlace) {
  struct Case {
    const char* name;
    void (*make)(const TempDir&);
    bool removed;
  };
  const Case cases[] = {
      {"a folder", [](const TempDir& d) { d.write("quon/a/file", "x"); }, true},
      {"a link to a folder", [](const TempDir& d) { d.symlink(d / "target", "quon"); }, true},
      {"a link to a file", [](const TempDir& d) { d.symlink(d / "target/keep", "quon"); }, true},
      {"a dangling link", [](const TempDir& d) { d.symlink(d / "missing", "quon"); }, true},
      {"a regular file", [](const TempDir& d) { d.write("quon", "x"); }, false},
      {"a FIFO", [](const TempDir& d) { ASSERT_EQ(::mkfifo((d / "quon").c_str(), 0600), 0); },
       false},
  };
  for (const Case& c : cases) {
    for (bool trailingSlash : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (trailingSlash ? ", removeTree(\"quon/\")" : ""));
      TempDir dir;
      dir.write("target/keep", "x");
      c.make(dir);
      if (trailingSlash) {
        removeTree((dir / "quon/").c_str());
      } else {
        removeFolder((dir / "quon").c_str());
      }
      EXPECT_EQ(dir.exists("quon"), !c.removed);
      EXPECT_EQ(dir.read("target/keep"), "x");
    }
  }
  TempDir dir;
  removeFolder((dir / "missing").c_str());
  removeFolder((dir / "missing/deeper").c_str());
  EXPECT_TRUE(dir.exists(""));
}

// What a removal leaves behind reaches the log, one line for each path asked for; what is
// missing or goes says nothing.
TEST(RemoveTree, LogsWhatStaysAndWhy) {
  struct Case {
    const char* name;
    void (*make)(const TempDir&);
    void (*remove)(const TempDir&);
    std::vector<std::string> expected;
    std::vector<std::string> stays;
    std::vector<std::string> goes;
  };
  const Case cases[] = {
      {"a file where a folder is named",
       [](const TempDir& d) { d.write("quon", "x"); },
       [](const TempDir& d) { removeFolder((d / "quon").c_str()); },
       {"<85>refused DIR/quon: not a folder, and left"},
       {"quon"},
       {}},
      {"a link where a folder is to be emptied",
       [](const TempDir& d) { d.symlink(d / "target", "quon"); },
       [](const TempDir& d) { emptyFolder((d / "quon").c_str()); },
       {"<85>refused DIR/quon: a symbolic link, so nothing in it was removed"},
       {"quon", "target/keep"},
       {}},
      {"a file where a folder is to be emptied",
       [](const TempDir& d) { d.write("quon", "x"); },
       [](const TempDir& d) { emptyFolder((d / "quon").c_str()); },
       {"<85>refused DIR/quon: not a folder, so nothing in it was removed"},
       {"quon"},
       {}},
      {"a folder emptied",
       [](const TempDir& d) {
         d.write("quon/a/b", "x");
         d.symlink(d / "target", "quon/link");
       },
       [](const TempDir& d) { emptyFolder((d / "quon").c_str()); },
       {},
       {"quon", "target/keep"},
       {"quon/a", "quon/link"}},
      {"a tree removed",
       [](const TempDir& d) { d.write("quon/a/b", "x"); },
       [](const TempDir& d) {
         removeTree((d / "quon").c_str());
         removeFolder((d / "quon").c_str());
         emptyFolder((d / "quon").c_str());
       },
       {},
       {},
       {"quon"}},
      {"nothing there",
       [](const TempDir&) {},
       [](const TempDir& d) {
         removeTree((d / "missing").c_str());
         removeTree((d / "missing/deeper/").c_str());
         removeFolder((d / "missing").c_str());
         emptyFolder((d / "missing").c_str());
       },
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("target/keep", "x");
    c.make(dir);
    e2e::SyslogStandIn log;
    {
      const LogInto on(log);
      c.remove(dir);
    }
    EXPECT_EQ(logged(log, dir), c.expected);
    for (const std::string& name : c.stays) EXPECT_TRUE(dir.exists(name)) << name;
    for (const std::string& name : c.goes) EXPECT_FALSE(dir.exists(name)) << name;
  }
}

// An entry the caller may not remove stays, and so do the folders that hold it: the first one
// is logged with the path asked for, the rest of the tree still goes.
TEST(RemoveTree, LogsTheFirstEntryThatCouldNotGo) {
  TempDir dir;
  dir.write("tree/a/locked/file", "x");
  dir.write("tree/a/locked/second", "x");
  dir.write("tree/b/other", "x");
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;
  if (root) {
    // Root may remove anything: the removal runs as nobody, owner of the whole tree.
    for (const char* name : {"", "tree", "tree/a", "tree/a/locked", "tree/a/locked/file",
                             "tree/a/locked/second", "tree/b", "tree/b/other"}) {
      ASSERT_EQ(::chown((dir / name).c_str(), kNobody, kNobody), 0) << name;
    }
  }
  ASSERT_EQ(::chmod((dir / "tree/a/locked").c_str(), 0555), 0);
  e2e::SyslogStandIn log(dir / "log");  // where nobody may reach it
  const pid_t child = ::fork();
  if (child == 0) {
    if (root && ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(2);
    const LogInto on(log);
    removeTree((dir / "tree").c_str());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::vector<std::string> lines = logged(log, dir);
  ASSERT_EQ(lines.size(), 1U) << testing::PrintToString(lines);
  EXPECT_TRUE(lines[0] == "<83>remove DIR/tree/a/locked/file, left in DIR/tree: EACCES" ||
              lines[0] == "<83>remove DIR/tree/a/locked/second, left in DIR/tree: EACCES")
      << lines[0];
  EXPECT_TRUE(dir.exists("tree/a/locked/file"));
  EXPECT_FALSE(dir.exists("tree/b"));
  ::chmod((dir / "tree/a/locked").c_str(), 0755);
}

TEST(RemoveTree, RemovesASingleFileAndIgnoresWhatIsMissing) {
  TempDir dir;
  dir.write("file", "x");
  removeTree((dir / "file").c_str());
  EXPECT_FALSE(dir.exists("file"));
  removeTree((dir / "missing/").c_str());
  removeTree((dir / "missing/deeper").c_str());
  EXPECT_TRUE(dir.exists(""));
}

// Deeper than any recursion, PATH_MAX or descriptor limit would allow.
TEST(RemoveTree, RemovesAVeryDeepTreeWithinTheDescriptorLimit) {
  TempDir dir;
  {
    const Fd top(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(top);
    ASSERT_EQ(::mkdirat(top.get(), "deep", 0755), 0);
    Fd level(::openat(top.get(), "deep", O_RDONLY | O_DIRECTORY));
    for (int i = 0; i < 5000 && level; ++i) {
      (void)Fd(::openat(level.get(), "f", O_WRONLY | O_CREAT, 0644));
      ASSERT_EQ(::mkdirat(level.get(), "level-with-a-long-name", 0755), 0);
      level = Fd(::openat(level.get(), "level-with-a-long-name", O_RDONLY | O_DIRECTORY));
    }
    ASSERT_TRUE(level);
  }

  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit few{128, 128};
    ::setrlimit(RLIMIT_NOFILE, &few);
    removeTree((dir / "deep").c_str());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(dir.exists("deep"));
}

TEST(RemoveTree, NeverEntersAnotherMountedFileSystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TempDir dir;
  dir.write("tree/a/file", "x");
  dir.mkdir("tree/a/mnt");
  e2e::SyslogStandIn log;
  const pid_t child = ::fork();
  if (child == 0) {
    // A private mount namespace, so the mount never shows outside this process.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", (dir / "tree/a/mnt").c_str(), "tmpfs", 0, "size=1m") != 0) {
      ::_exit(2);
    }
    const int f = ::open((dir / "tree/a/mnt/keep").c_str(), O_WRONLY | O_CREAT, 0644);
    ::close(f);
    {
      const LogInto on(log);
      removeTree((dir / "tree").c_str());
    }
    struct stat st {};
    const bool kept = ::stat((dir / "tree/a/mnt/keep").c_str(), &st) == 0;
    const bool fileGone = ::stat((dir / "tree/a/file").c_str(), &st) != 0;
    ::_exit(kept && fileGone ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the mounted file system was entered";
  EXPECT_EQ(logged(log, dir),
            std::vector<std::string>{"<85>refused DIR/tree/a/mnt, left in DIR/tree: another file "
                                     "system is mounted there, and stays"});
}

}  // namespace
}  // namespace host
