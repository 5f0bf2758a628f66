#include "host/fs/platform_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace host {
namespace {

using testing_support::TempDir;

#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "folders are made owned by root, which needs root"

// A scratch system: "sys" stands for "/", with a few of the folders that may be made.
class Scratch {
 public:
  Scratch() {
    dir.mkdir("sys");
    EXPECT_EQ(::chmod(sys().c_str(), 0755), 0);
    for (const char* name : {"/Library", "/Library/Keychains", "/Library/LaunchDaemons", "/var/db"})
      creatablePaths_.push_back(at(name));
    for (const std::string& p : creatablePaths_) creatable_.push_back(p.c_str());
  }
  [[nodiscard]] std::string sys() const { return dir / "sys"; }
  [[nodiscard]] std::string at(const std::string& inside) const { return sys() + inside; }
  [[nodiscard]] int make(std::vector<std::string> folders) const {
    for (std::string& f : folders) f = at(f);
    return makeFolders(folders, creatable_);
  }
  [[nodiscard]] CreatableFolders creatable() const { return creatable_; }
  // "uid:gid mode" of a path in sys, links not followed; "" when nothing is there.
  [[nodiscard]] std::string owner(const std::string& inside) const {
    struct stat st {};
    if (::lstat(at(inside).c_str(), &st) != 0) return "";
    char mode[8];
    (void)std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + mode;
  }
  [[nodiscard]] bool exists(const std::string& inside) const { return !owner(inside).empty(); }
  void mkdir(const std::string& inside, mode_t mode = 0755, uid_t uid = 0) const {
    dir.mkdir("sys" + inside);
    EXPECT_EQ(::chown(at(inside).c_str(), uid, 0), 0);
    EXPECT_EQ(::chmod(at(inside).c_str(), mode), 0);
  }

  TempDir dir;

 private:
  std::vector<std::string> creatablePaths_;
  std::vector<const char*> creatable_;
};

TEST(PlatformFolders, MakesTheFolderAndItsMissingParentsRootOwned0755) {
  REQUIRE_ROOT();
  Scratch s;
  // A set-group-id parent of another group and a careless umask decide nothing.
  ASSERT_EQ(::chown(s.sys().c_str(), 0, 1000), 0);
  ASSERT_EQ(::chmod(s.sys().c_str(), 02755), 0);
  const mode_t umask = ::umask(0077);
  EXPECT_EQ(s.make({"/Library/Keychains", "/Library/LaunchDaemons/"}), 0);
  ::umask(umask);
  for (const char* folder : {"/Library", "/Library/Keychains", "/Library/LaunchDaemons"}) {
    EXPECT_EQ(s.owner(folder), "0:0 0755") << folder;
  }
}

TEST(PlatformFolders, OnlyFoldersOnTheListAreMadeAndOnlyWhenAllCanBe) {
  REQUIRE_ROOT();
  Scratch s;
  EXPECT_EQ(s.make({"/Library/Keychains", "/var/db"}), -EPERM) << "/var is not on the list";
  EXPECT_FALSE(s.exists("/Library")) << "nothing is made when one of the folders cannot be";
  EXPECT_EQ(s.make({"/Library/Preferences"}), -EPERM);
  EXPECT_FALSE(s.exists("/Library"));
  s.mkdir("/var");
  EXPECT_EQ(s.make({"/Library/Keychains", "/var/db"}), 0);
  EXPECT_EQ(s.owner("/var/db"), "0:0 0755");
  EXPECT_EQ(s.owner("/Library/Keychains"), "0:0 0755");
}

TEST(PlatformFolders, AnExistingFolderIsKeptAsItIs) {
  REQUIRE_ROOT();
  Scratch s;
  s.mkdir("/Library", 0770, 1000);
  s.dir.mkdir("elsewhere");
  s.dir.symlink(s.dir / "elsewhere", "sys/var");
  EXPECT_EQ(s.make({"/Library", "/var"}), 0) << "a folder there through a link is there";
  EXPECT_EQ(s.owner("/Library"), "1000:0 0770");
  EXPECT_EQ(s.dir.names(), (std::vector<std::string>{"elsewhere", "sys"}));
  EXPECT_EQ(testing_support::namesIn(s.dir / "elsewhere"), std::vector<std::string>{});
}

// Whatever a link points at, the walk never enters it, and nothing is made at its target.
TEST(PlatformFolders, NothingIsMadeThroughALink) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    const char* link;    // in sys
    const char* target;  // in the scratch folder
  };
  for (const Case& c : {
           Case{"the parent, to a folder elsewhere", "/Library", "elsewhere"},
           Case{"the parent, dangling", "/Library", "elsewhere/Library"},
           Case{"the folder itself, dangling", "/Library/Keychains", "elsewhere/Keychains"},
       }) {
    SCOPED_TRACE(c.name);
    Scratch s;
    s.dir.mkdir("elsewhere");
    if (std::string(c.link) != "/Library") s.mkdir("/Library");
    s.dir.symlink(s.dir / c.target, std::string("sys") + c.link);
    EXPECT_NE(s.make({"/Library/Keychains"}), 0);
    EXPECT_EQ(testing_support::namesIn(s.dir / "elsewhere"), std::vector<std::string>{});
  }
}

TEST(PlatformFolders, AParentOthersMayChangeStopsTheWalk) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    mode_t mode;
    uid_t uid;
  };
  for (const Case& c :
       {Case{"group-writable", 0775, 0}, Case{"writable by others", 0757, 0},
        Case{"sticky and writable by all", 01777, 0}, Case{"the user's", 0755, 1000}}) {
    SCOPED_TRACE(c.name);
    Scratch top;  // "/" itself
    ASSERT_EQ(::chown(top.sys().c_str(), c.uid, 0), 0);
    ASSERT_EQ(::chmod(top.sys().c_str(), c.mode), 0);
    EXPECT_EQ(top.make({"/Library/Keychains"}), -EPERM);
    EXPECT_FALSE(top.exists("/Library"));
    Scratch below;  // a folder further down
    below.mkdir("/Library", c.mode, c.uid);
    EXPECT_EQ(below.make({"/Library/Keychains"}), -EPERM);
    EXPECT_FALSE(below.exists("/Library/Keychains"));
    // Only the parent a folder is made in counts: one of root's below such a folder will do.
    top.mkdir("/Library");
    EXPECT_EQ(top.make({"/Library/Keychains"}), 0);
  }
}

TEST(PlatformFolders, SomethingElseAtTheNameStaysAndOddPathsAreRefused) {
  REQUIRE_ROOT();
  Scratch s;
  s.dir.write("sys/Library", "not a folder");
  EXPECT_EQ(s.make({"/Library/Keychains"}), -ENOTDIR);
  EXPECT_EQ(s.dir.read("sys/Library"), "not a folder");
  EXPECT_EQ(makeFolder("relative/Library", s.creatable()), -EINVAL);
  EXPECT_EQ(s.make({"/var/../Library"}), -EINVAL);
}

// Whether a folder could be made, and what stops it, is answered by the walk that makes it,
// so it answers as making it would, and makes nothing.
TEST(PlatformFolders, TheCheckAnswersAsMakingWouldAndMakesNothing) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::function<void(Scratch&)> setup;
    const char* folder;
    const char* stop;  // where the walk stops, or null
  };
  const Case cases[] = {
      {"missing, with its parent", [](Scratch&) {}, "/Library/Keychains", nullptr},
      {"there already", [](Scratch& s) { s.mkdir("/Library"); }, "/Library", nullptr},
      {"not on the list", [](Scratch&) {}, "/Library/Preferences", "/Library/Preferences"},
      {"under a parent others may write", [](Scratch& s) { s.mkdir("/Library", 0777); },
       "/Library/Keychains", "/Library"},
      {"under a link",
       [](Scratch& s) {
         s.dir.mkdir("elsewhere");
         s.dir.symlink(s.dir / "elsewhere", "sys/Library");
       },
       "/Library/Keychains", "/Library"},
      {"under a file", [](Scratch& s) { s.dir.write("sys/Library", "not a folder"); },
       "/Library/Keychains", "/Library"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    c.setup(s);
    const auto everything = [&s] {
      std::vector<std::string> out;
      for (const auto& e : std::filesystem::recursive_directory_iterator(s.dir.path())) {
        out.push_back(e.path().string());
      }
      return out;
    };
    const std::vector<std::string> before = everything();
    const int checked = checkFolderCanBeMade(s.at(c.folder), s.creatable());
    const std::optional<std::string> stop = whatStopsFolder(s.at(c.folder), s.creatable());
    EXPECT_EQ(everything(), before);
    EXPECT_EQ(stop, c.stop ? std::optional(s.at(c.stop)) : std::nullopt);
    EXPECT_EQ(checked, makeFolder(s.at(c.folder), s.creatable()));
  }
}

}  // namespace
}  // namespace host
