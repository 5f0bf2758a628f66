#include "host/proc/cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace host {
namespace {

using testing_support::TempDir;

TEST(Cgroup, FindsTheUnifiedPathAndAWholeCgroup2Mount) {
  EXPECT_EQ(unifiedPathIn("9:name=systemd:/\n4:memory:/x\n0::/user.slice/app.scope\n"),
            "/user.slice/app.scope");
  EXPECT_EQ(unifiedPathIn("0::/\n"), "/");
  EXPECT_EQ(unifiedPathIn("4:memory:/x\n"), std::nullopt) << "cgroup v1 alone";
  EXPECT_EQ(unifiedPathIn("0::relative\n"), std::nullopt);

  const std::string hybrid =
      "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
      "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime shared:9 - cgroup2 cgroup2 rw\n";
  EXPECT_EQ(unifiedMountIn(hybrid), "/sys/fs/cgroup/unified");
  EXPECT_EQ(unifiedMountIn("30 1 0:26 / /sys/fs/cgroup\\040x rw - cgroup2 cgroup2 rw\n"),
            "/sys/fs/cgroup x");
  EXPECT_EQ(unifiedMountIn("30 1 0:26 /user.slice /mnt rw - cgroup2 cgroup2 rw\n"), std::nullopt)
      << "only part of the hierarchy";
  EXPECT_EQ(unifiedMountIn("36 27 0:32 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"), std::nullopt);
}

// A scratch tree stands for the hierarchy: folders are cgroups, files their interface files.
TEST(Cgroup, ACgroupOrOneAboveItThatTheCallerCanReachIsWithinReach) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> spoil;
    bool outOfReach;
  };
  const std::vector<Case> cases = {
      {"root's alone", [](const std::string&) {}, true},
      {"the cgroup is the caller's",
       [](const std::string& r) { ASSERT_EQ(::chown((r + "/user/app").c_str(), 1000, 1000), 0); },
       false},
      {"a cgroup above is the caller's",
       [](const std::string& r) { ASSERT_EQ(::chown((r + "/user").c_str(), 1000, 1000), 0); },
       false},
      {"the caller owns cgroup.freeze",
       [](const std::string& r) {
         ASSERT_EQ(::chown((r + "/user/app/cgroup.freeze").c_str(), 1000, 1000), 0);
       },
       false},
      {"anyone may write cgroup.kill above",
       [](const std::string& r) { ASSERT_EQ(::chmod((r + "/user/cgroup.kill").c_str(), 0666), 0); },
       false},
      {"the group may write pids.max at the root",
       [](const std::string& r) { ASSERT_EQ(::chmod((r + "/pids.max").c_str(), 0664), 0); }, false},
      {"a sibling's cgroup is the caller's",
       [](const std::string& r) {
         ASSERT_EQ(::mkdir((r + "/user/other").c_str(), 0755), 0);
         ASSERT_EQ(::chown((r + "/user/other").c_str(), 1000, 1000), 0);
       },
       true},
      {"the cgroup is missing",
       [](const std::string& r) { std::filesystem::remove_all(r + "/user/app"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tree;
    for (const char* folder : {"user", "user/app"}) {
      ASSERT_EQ(::mkdir((tree / folder).c_str(), 0755), 0);
    }
    for (const char* file :
         {"pids.max", "cgroup.procs", "user/cgroup.kill", "user/app/cgroup.freeze"}) {
      tree.write(file, "", 0644);
    }
    ::chmod(tree.path().c_str(), 0755);
    c.spoil(tree.path());
    const Fd root(::open(tree.path().c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_EQ(isOutOfCallersReach(root, "/user/app"), c.outOfReach);
  }
}

}  // namespace
}  // namespace host
