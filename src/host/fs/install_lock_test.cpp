#include "host/fs/install_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace host {
namespace {

using testing_support::TempDir;

std::string modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_uid) + " " + std::to_string(st.st_mode & 07777);
}

// Whether another open of the file could take the lock now.
bool lockIsFree(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST(InstallLock, MakesItsFolderAndFileRootsAloneAndHoldsTheLock) {
  TempDir run;
  const std::string dir = run / "quon-helper";
  {
    const InstallLock lock = InstallLock::take(dir.c_str(), "install.lock");
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(modeOf(dir), "0 " + std::to_string(0700));
    EXPECT_EQ(modeOf(dir + "/install.lock"), "0 " + std::to_string(0600));
    EXPECT_FALSE(lockIsFree(dir + "/install.lock"));
  }
  EXPECT_TRUE(lockIsFree(dir + "/install.lock")) << "released when the lock goes";
  EXPECT_TRUE(InstallLock::take(dir.c_str(), "install.lock").held()) << "taken again";
}

// A lock anyone else could open, or one a link leads to, is never taken: the install then
// does not happen rather than wait on what the caller may hold.
TEST(InstallLock, RefusesALinkAndWhatIsNotRootsAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> plant;
  };
  const std::vector<Case> cases = {
      {"folder 0755", [](const std::string& d) { ::mkdir(d.c_str(), 0755); }},
      {"folder of another user",
       [](const std::string& d) {
         ::mkdir(d.c_str(), 0700);
         EXPECT_EQ(::chown(d.c_str(), 1000, 1000), 0);
       }},
      {"folder is a link",
       [](const std::string& d) {
         ::mkdir((d + ".real").c_str(), 0700);
         EXPECT_EQ(::symlink((d + ".real").c_str(), d.c_str()), 0);
       }},
      {"file 0644",
       [](const std::string& d) {
         ::mkdir(d.c_str(), 0700);
         ::close(::open((d + "/install.lock").c_str(), O_CREAT | O_WRONLY, 0644));
         ::chmod((d + "/install.lock").c_str(), 0644);
       }},
      {"file of another user",
       [](const std::string& d) {
         ::mkdir(d.c_str(), 0700);
         ::close(::open((d + "/install.lock").c_str(), O_CREAT | O_WRONLY, 0600));
         EXPECT_EQ(::chown((d + "/install.lock").c_str(), 1000, 1000), 0);
       }},
      {"file is a link",
       [](const std::string& d) {
         ::mkdir(d.c_str(), 0700);
         ::close(::open((d + "/elsewhere").c_str(), O_CREAT | O_WRONLY, 0600));
         EXPECT_EQ(::symlink((d + "/elsewhere").c_str(), (d + "/install.lock").c_str()), 0);
       }},
      {"file with a second name",
       [](const std::string& d) {
         ::mkdir(d.c_str(), 0700);
         ::close(::open((d + "/install.lock").c_str(), O_CREAT | O_WRONLY, 0600));
         EXPECT_EQ(::link((d + "/install.lock").c_str(), (d + "/other").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir run;
    const std::string dir = run / "quon-helper";
    c.plant(dir);
    EXPECT_FALSE(InstallLock::take(dir.c_str(), "install.lock").held());
  }
  TempDir open;
  ::chmod(open.path().c_str(), 0777);
  EXPECT_FALSE(InstallLock::take((open / "quon-helper").c_str(), "install.lock").held())
      << "made in a folder others may write";
  EXPECT_FALSE(open.exists("quon-helper"));
}

// A second taker waits while the first holds the lock, and has it once the first lets go.
TEST(InstallLock, ASecondTakerWaitsForTheFirst) {
  TempDir run;
  const std::string dir = run / "quon-helper";
  std::optional<InstallLock> first = InstallLock::take(dir.c_str(), "install.lock");
  ASSERT_TRUE(first->held());
  std::future<bool> second = std::async(
      std::launch::async, [&dir] { return InstallLock::take(dir.c_str(), "install.lock").held(); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the second taker did not wait";
  first.reset();
  EXPECT_TRUE(second.get());
}

}  // namespace
}  // namespace host
