#include "host/fs/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "host/fs/atomic_file.h"
#include "temp_dir.h"

namespace host {
namespace {

using testing_support::TempDir;

// A file, a folder, a link to each and a dangling link.
void plantFilesFoldersAndLinks(TempDir& dir) {
  dir.write("file", "x");
  dir.mkdir("folder");
  dir.symlink("folder", "link-to-folder");
  dir.symlink("file", "link-to-file");
  dir.symlink("nowhere", "dangling");
}

TEST(Files, ExistsFollowsLinksAndATrailingSlashAsksForADirectory) {
  TempDir dir;
  plantFilesFoldersAndLinks(dir);
  struct Case {
    const char* path;
    bool exists;
  };
  for (const Case& c :
       {Case{"file", true}, Case{"file/", false}, Case{"folder", true}, Case{"folder/", true},
        Case{"link-to-folder/", true}, Case{"link-to-file", true}, Case{"link-to-file/", false},
        Case{"dangling", false}, Case{"missing", false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(exists((dir / c.path).c_str()), c.exists);
  }
}

TEST(Files, SplitPathIgnoresTrailingSlashes) {
  EXPECT_EQ(splitPath("/etc/ppp/")->dir, "/etc");
  EXPECT_EQ(splitPath("/etc/ppp/")->name, "ppp");
  EXPECT_EQ(splitPath("/etc/ppp//")->name, "ppp");
  EXPECT_EQ(splitPath("/x")->dir, "/");
  EXPECT_FALSE(splitPath("/"));
  EXPECT_FALSE(splitPath("//"));
}

TEST(Files, ReadFileTakesOnlyRegularFilesWithinTheLimit) {
  TempDir dir;
  dir.write("ten", "0123456789");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  EXPECT_EQ(readFile((dir / "ten").c_str(), 10), "0123456789");
  EXPECT_FALSE(readFile((dir / "ten").c_str(), 9));
  EXPECT_FALSE(readFile((dir / "fifo").c_str(), 10)) << "a FIFO must not block";
  EXPECT_FALSE(readFile(dir.path().c_str(), 10));
  EXPECT_FALSE(readFile((dir / "missing").c_str(), 10));
}

TEST(Files, AtomicWriteReplacesTheWholeFile) {
  TempDir dir;
  dir.write("lastVersion.txt", "an older and longer text", 0600);
  ASSERT_TRUE(writeFileAtomically((dir / "lastVersion.txt").c_str(), "2.0", 0644));
  EXPECT_EQ(dir.read("lastVersion.txt"), "2.0");
  EXPECT_EQ(dir.mode("lastVersion.txt"), 0644u);
  EXPECT_EQ(dir.count(), 1u) << "no temporary is left";
  EXPECT_FALSE(writeFileAtomically((dir / "missing/x.txt").c_str(), "x", 0644));
  EXPECT_FALSE(dir.exists("missing"));
}

// A write that fails half way (here: the file-size limit) leaves the old file and no
// temporary behind.
TEST(Files, AFailedWriteLeavesTheOldFile) {
  TempDir dir;
  dir.write("job.plist", "old content", 0644);
  const pid_t child = ::fork();
  if (child == 0) {
    (void)::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{4, 4};
    (void)::setrlimit(RLIMIT_FSIZE, &small);
    const bool ok = writeFileAtomically((dir / "job.plist").c_str(), "new content", 0644);
    ::_exit(ok ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write reported success";
  EXPECT_EQ(dir.read("job.plist"), "old content");
  EXPECT_EQ(dir.count(), 1u);
}

TEST(Files, AtomicFileWithoutReplaceNeverTakesAnExistingName) {
  TempDir dir;
  dir.write("com.brindlex.ppp.l2tp.plist", "installed");
  AtomicFile file(openDirectory(dir.path().c_str()), "com.brindlex.ppp.l2tp.plist");
  ASSERT_TRUE(file.valid());
  ASSERT_TRUE(file.write("staged"));
  ASSERT_TRUE(file.finish(::getuid(), ::getgid(), 0644));
  EXPECT_FALSE(file.commit(Replace::no));
  EXPECT_EQ(dir.read("com.brindlex.ppp.l2tp.plist"), "installed");
}

TEST(Files, AnUncommittedAtomicFileLeavesNothing) {
  TempDir dir;
  {
    AtomicFile file(openDirectory(dir.path().c_str()), "x.plist");
    ASSERT_TRUE(file.write("data"));
    ASSERT_EQ(dir.count(), 1u);
    for (const std::string& name : dir.names()) {
      EXPECT_FALSE(name.ends_with(".plist")) << "a temporary must never look like a list";
    }
  }
  EXPECT_EQ(dir.count(), 0u);
}

TEST(Files, IsDirectoryAsksForADirectoryOrALinkToOne) {
  TempDir dir;
  plantFilesFoldersAndLinks(dir);
  struct Case {
    const char* path;
    bool directory;
  };
  for (const Case& c :
       {Case{"file", false}, Case{"folder", true}, Case{"link-to-folder", true},
        Case{"link-to-file", false}, Case{"dangling", false}, Case{"missing", false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isDirectory((dir / c.path).c_str()), c.directory);
  }
}

}  // namespace
}  // namespace host
