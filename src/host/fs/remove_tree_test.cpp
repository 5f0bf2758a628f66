#include "host/fs/remove_tree.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace host {
namespace {

using testing_support::TempDir;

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
    removeTree((dir / "tree").c_str());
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
}

}  // namespace
}  // namespace host
