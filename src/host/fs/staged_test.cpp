#include "host/fs/staged.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace host {
namespace {

using testing_support::TempDir;

constexpr NewFileAttributes kPrivate{0, 10, 0600};

// The install lock, taken once in a scratch folder of this test's own.
const InstallLock& heldLock() {
  static const TempDir run;
  static const InstallLock lock = InstallLock::take((run / "quon-helper").c_str(), "install.lock");
  return lock;
}

// As a command installs a staged file: the test, then the move when the file passed it.
void openThenMove(const char* stagedPath, const char* destDir, Replace replace,
                  const NewFileAttributes& attributes) {
  if (const std::optional<StagedFile> staged = StagedFile::open(stagedPath)) {
    staged->moveInto(destDir, replace, attributes, heldLock());
  }
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  (void)::lstat(path.c_str(), &st);
  return st;
}

// A POSIX access ACL that grants uid 4321 everything, in the kernel's xattr layout.
std::vector<uint8_t> aclGrantingAnotherUser() {
  std::vector<uint8_t> blob;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
    put32(tag | (uint32_t{perm} << 16));
    put32(id);
  };
  put32(2);              // version
  entry(0x01, 6, ~0u);   // owner rw
  entry(0x02, 7, 4321);  // user 4321 rwx
  entry(0x04, 4, ~0u);   // group r
  entry(0x10, 7, ~0u);   // mask rwx
  entry(0x20, 4, ~0u);   // others r
  return blob;
}

// A scratch folder on /dev/shm, a file system other than the one TempDir uses.
struct ShmDir {
  ShmDir() {
    std::string pattern = "/dev/shm/quon-unit.XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~ShmDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

TEST(StagedFile, InstallsAFreshCopyWithOnlyItsFinalAttributes) {
  TempDir tmp;
  TempDir etc;
  tmp.write("users.plist", "<plist/>", 06755);
  const std::string staged = tmp / "users.plist";
  const std::vector<uint8_t> acl = aclGrantingAnotherUser();
  const bool aclSet =
      ::setxattr(staged.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
  const ino_t stagedIno = statOf(staged).st_ino;

  openThenMove(staged.c_str(), etc.path().c_str(), Replace::yes, kPrivate);
  EXPECT_FALSE(tmp.exists("users.plist"));
  EXPECT_EQ(etc.read("users.plist"), "<plist/>");
  const struct stat st = statOf(etc / "users.plist");
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "no setid bits carried over";
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 10u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_NE(st.st_ino, stagedIno) << "a copy, not the staged inode";
  EXPECT_EQ(etc.count(), 1u) << "no temporary left";
  if (aclSet) {
    EXPECT_LT(::getxattr((etc / "users.plist").c_str(), "system.posix_acl_access", nullptr, 0), 0);
    EXPECT_EQ(errno, ENODATA) << "the staged file's ACL reached the installed file";
  }
}

TEST(StagedFile, OnlyALoneRegularFileOfRootOrTheRealUserIsInstalled) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;  // makes "chap-secrets" in the staged folder
  };
  const std::vector<Case> cases = {
      {"missing", [](const TempDir&) {}},
      {"symbolic link to a regular file",
       [](const TempDir& d) {
         d.write("target", "secret");
         d.symlink(d / "target", "chap-secrets");
       }},
      {"hard link to a root file",
       [](const TempDir& d) {
         d.write("shadow", "root:$6$hash", 0600);
         ASSERT_EQ(::link((d / "shadow").c_str(), (d / "chap-secrets").c_str()), 0);
       }},
      {"FIFO",
       [](const TempDir& d) { ASSERT_EQ(::mkfifo((d / "chap-secrets").c_str(), 0644), 0); }},
      {"device node",
       [](const TempDir& d) {
         ASSERT_EQ(::mknod((d / "chap-secrets").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
       }},
      {"directory", [](const TempDir& d) { d.mkdir("chap-secrets"); }},
      {"file of a third user",
       [](const TempDir& d) {
         d.write("chap-secrets", "mallory's");
         ASSERT_EQ(::chown((d / "chap-secrets").c_str(), 4321, 4321), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    TempDir etc;
    c.make(tmp);
    const std::size_t entries = tmp.count();
    openThenMove((tmp / "chap-secrets").c_str(), etc.path().c_str(), Replace::yes, kPrivate);
    EXPECT_EQ(etc.count(), 0u);
    EXPECT_EQ(tmp.count(), entries) << "the staged name stays";
  }
}

// Whether StagedFile::open takes the file, asked in a child whose real uid is `caller` (the
// effective uid stays 0), as the helper runs for the front-end's user.
bool takenFor(uid_t caller, const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresuid(caller, 0, 0) != 0) ::_exit(2);
    ::_exit(StagedFile::open(path.c_str()) ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return false;
  EXPECT_NE(WEXITSTATUS(status), 2) << "the child could not take the caller's uid";
  return WEXITSTATUS(status) == 0;
}

// A file of the caller, whatever its mode, or a file of root that everyone may read; never a
// file that only root may read, which the caller could have renamed into /tmp from a folder
// of its own.
TEST(StagedFile, TheOwnerTestTakesTheCallersFilesAndRootsReadableOnes) {
  constexpr uid_t kCaller = 1000;
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool taken;
  };
  for (const Case& c : {Case{"the caller's", kCaller, 0644, true},
                        Case{"the caller's, unreadable to all", kCaller, 0000, true},
                        Case{"root's, readable by all", 0, 0644, true},
                        Case{"root's, readable by others only", 0, 0004, true},
                        Case{"root's, readable by root only", 0, 0600, false},
                        Case{"root's, readable by its group", 0, 0640, false},
                        Case{"root's, written by all but read by none", 0, 0622, false},
                        Case{"a third user's, readable by all", 4321, 0644, false}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    tmp.write("users.plist", "list", c.mode);
    ASSERT_EQ(::chown((tmp / "users.plist").c_str(), c.owner, c.owner), 0);
    EXPECT_EQ(takenFor(kCaller, tmp / "users.plist"), c.taken);
  }
}

// The size is checked before anything is read: a sparse file costs its owner nothing.
TEST(StagedFile, AFileOver16MiBIsRefused) {
  struct Case {
    const char* name;
    off_t size;
    bool taken;
  };
  for (const Case& c :
       {Case{"16 MiB", off_t{16} << 20, true}, Case{"one byte more", (off_t{16} << 20) + 1, false},
        Case{"20 GiB", off_t{20} << 30, false}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    tmp.write("users.plist", "");
    ASSERT_EQ(::truncate((tmp / "users.plist").c_str(), c.size), 0);
    EXPECT_EQ(StagedFile::open((tmp / "users.plist").c_str()).has_value(), c.taken);
  }
}

TEST(StagedFile, ReplaceDecidesWhetherAnInstalledFileGivesWay) {
  for (const Replace replace : {Replace::yes, Replace::no}) {
    SCOPED_TRACE(replace == Replace::yes ? "replace" : "keep");
    TempDir tmp;
    TempDir daemons;
    tmp.write("job.plist", "staged");
    daemons.write("job.plist", "installed");
    openThenMove((tmp / "job.plist").c_str(), daemons.path().c_str(), replace, kPrivate);
    EXPECT_EQ(daemons.read("job.plist"), replace == Replace::yes ? "staged" : "installed");
    EXPECT_EQ(tmp.exists("job.plist"), replace == Replace::no) << "a failed move keeps it";
    EXPECT_EQ(daemons.count(), 1u);
  }
}

TEST(StagedFile, AnInstalledLinkIsReplacedAsALinkAndItsTargetStays) {
  TempDir tmp;
  TempDir etc;
  TempDir elsewhere;
  tmp.write("users.plist", "new list");
  elsewhere.write("list", "kept", 0640);
  etc.symlink(elsewhere / "list", "users.plist");
  openThenMove((tmp / "users.plist").c_str(), etc.path().c_str(), Replace::yes, kPrivate);
  EXPECT_TRUE(S_ISREG(statOf(etc / "users.plist").st_mode));
  EXPECT_EQ(etc.read("users.plist"), "new list");
  EXPECT_EQ(elsewhere.read("list"), "kept");
  EXPECT_EQ(elsewhere.mode("list"), 0640u);
}

// The test and the copy use one descriptor: what the name points at later never counts.
TEST(StagedFile, ASwapAfterTheTestInstallsTheTestedFileAndKeepsTheNewName) {
  TempDir tmp;
  TempDir etc;
  tmp.write("users.plist", "tested");
  std::optional<StagedFile> staged = StagedFile::open((tmp / "users.plist").c_str());
  ASSERT_TRUE(staged);
  tmp.write("root-secret", "do not install", 0600);
  ASSERT_EQ(::rename((tmp / "root-secret").c_str(), (tmp / "users.plist").c_str()), 0);
  staged->moveInto(etc.path().c_str(), Replace::yes, kPrivate, heldLock());
  EXPECT_EQ(etc.read("users.plist"), "tested");
  EXPECT_EQ(tmp.read("users.plist"), "do not install") << "the swapped-in file was removed";
}

TEST(StagedFile, ADescriptorKeptOpenOnTheStagedFileCannotReachTheInstalledOne) {
  TempDir tmp;
  TempDir etc;
  tmp.write("chap-secrets", "alice * pw *\n");
  const Fd kept(::open((tmp / "chap-secrets").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(kept.valid());
  openThenMove((tmp / "chap-secrets").c_str(), etc.path().c_str(), Replace::yes, kPrivate);
  EXPECT_EQ(::write(kept.get(), "mallory * pw *\n", 15), 15);
  EXPECT_EQ(etc.read("chap-secrets"), "alice * pw *\n");
}

TEST(StagedFile, NothingGoesIntoAnUntrustedDirectory) {
  struct Case {
    const char* name;
    const char* dest;  // relative to the scratch folder
    std::function<void(const TempDir&)> make;
  };
  const std::vector<Case> cases = {
      {"link to a directory", "ppp",
       [](const TempDir& d) {
         d.mkdir("real");
         d.symlink(d / "real", "ppp");
       }},
      {"link to a directory, named with a slash", "ppp/",
       [](const TempDir& d) {
         d.mkdir("real");
         d.symlink(d / "real", "ppp");
       }},
      {"group-writable directory", "ppp",
       [](const TempDir& d) {
         d.mkdir("ppp");
         ::chmod((d / "ppp").c_str(), 0775);
       }},
      {"world-writable sticky directory", "ppp",
       [](const TempDir& d) {
         d.mkdir("ppp");
         ::chmod((d / "ppp").c_str(), 01777);
       }},
      {"directory of another user that only that user may write", "ppp",
       [](const TempDir& d) {
         d.mkdir("ppp");
         ASSERT_EQ(::chown((d / "ppp").c_str(), 4321, 4321), 0);
       }},
      {"regular file", "ppp", [](const TempDir& d) { d.write("ppp", "not a folder"); }},
      {"missing", "ppp", [](const TempDir&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    TempDir root;
    c.make(root);
    tmp.write("users.plist", "list");
    openThenMove((tmp / "users.plist").c_str(), (root / c.dest).c_str(), Replace::yes, kPrivate);
    EXPECT_TRUE(tmp.exists("users.plist"));
    EXPECT_FALSE(root.exists("real/users.plist"));
    EXPECT_FALSE(root.exists("ppp/users.plist"));
  }
}

// Here the file-size limit stands in for a full disk.
TEST(StagedFile, AFailedCopyLeavesBothFilesAsTheyWere) {
  TempDir tmp;
  TempDir etc;
  tmp.write("users.plist", std::string(100000, 'n'));
  etc.write("users.plist", "old", 0600);
  const pid_t child = ::fork();
  if (child == 0) {
    (void)::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    openThenMove((tmp / "users.plist").c_str(), etc.path().c_str(), Replace::yes, kPrivate);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(etc.read("users.plist"), "old");
  EXPECT_EQ(etc.count(), 1u) << "no temporary left";
  EXPECT_EQ(tmp.read("users.plist").size(), 100000u);
}

TEST(StagedFile, InstallsAcrossFileSystems) {
  ShmDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  TempDir dest;
  std::string content;
  for (uint64_t i = 0; content.size() < 3'000'000; ++i) content += std::to_string(i * 7919) + ",";
  const std::string staged = tmp.path + "/com.apple.RemoteAccessServers.plist";
  {
    TempDir writer;
    writer.write("x", content);
    std::filesystem::copy_file(writer / "x", staged);
  }
  openThenMove(staged.c_str(), dest.path().c_str(), Replace::yes, {0, 0, 0644});
  EXPECT_EQ(dest.read("com.apple.RemoteAccessServers.plist"), content);
  EXPECT_EQ(dest.mode("com.apple.RemoteAccessServers.plist"), 0644u);
  EXPECT_FALSE(std::filesystem::exists(staged));
}

TEST(ChangeAttributes, ChangesOnlyALoneRegularFile) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;  // makes "users.plist"
    bool changed;
  };
  const std::vector<Case> cases = {
      {"regular file", [](const TempDir& d) { d.write("users.plist", "x", 0644); }, true},
      {"file with a second name",
       [](const TempDir& d) {
         d.write("shadow", "x", 0644);
         ASSERT_EQ(::link((d / "shadow").c_str(), (d / "users.plist").c_str()), 0);
       },
       false},
      {"FIFO", [](const TempDir& d) { ASSERT_EQ(::mkfifo((d / "users.plist").c_str(), 0644), 0); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    c.make(d);
    changeAttributes((d / "users.plist").c_str(), {4321, 10, 0600});
    const struct stat st = statOf(d / "users.plist");
    EXPECT_EQ(st.st_mode & 07777, c.changed ? 0600u : 0644u);
    EXPECT_EQ(st.st_uid, c.changed ? 4321u : 0u);
  }
}

TEST(ChangeAttributes, ALinkAndItsTargetAreLeftAlone) {
  TempDir d;
  TempDir elsewhere;
  elsewhere.write("list", "x", 0600);
  d.symlink(elsewhere / "list", "users.plist");
  changeAttributes((d / "users.plist").c_str(), {.mode = 0644});
  EXPECT_EQ(elsewhere.mode("list"), 0600u);
  EXPECT_TRUE(S_ISLNK(statOf(d / "users.plist").st_mode));
}

TEST(ChangeAttributes, ModeAloneKeepsOwnerAndGroup) {
  TempDir d;
  d.write("users.plist", "x", 0600);
  ASSERT_EQ(::chown((d / "users.plist").c_str(), 4321, 77), 0);
  changeAttributes((d / "users.plist").c_str(), {.mode = 0644});
  const struct stat st = statOf(d / "users.plist");
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 77u);
}

TEST(ChangeAttributes, NothingChangesInAnUntrustedDirectory) {
  struct Case {
    mode_t mode;
    uid_t owner;
  };
  for (const Case c : {Case{0775, 0}, Case{0757, 0}, Case{0755, 4321}}) {
    SCOPED_TRACE(std::to_string(c.owner) + " " + std::to_string(c.mode));
    TempDir d;
    d.mkdir("ppp");
    d.write("ppp/users.plist", "x", 0600);
    ASSERT_EQ(::chmod((d / "ppp").c_str(), c.mode), 0);
    ASSERT_EQ(::chown((d / "ppp").c_str(), c.owner, c.owner), 0);
    changeAttributes((d / "ppp/users.plist").c_str(), {.mode = 0644});
    EXPECT_EQ(d.mode("ppp/users.plist"), 0600u);
  }
}

}  // namespace
}  // namespace host
