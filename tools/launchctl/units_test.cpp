#include "units.h"

#include <gtest/gtest.h>

namespace launchctl {
namespace {

TEST(Units, OnlyTheLoadersOwnOrAFreeNameIsEverWritten) {
  const std::string own = "/run/systemd/system/job.service";
  const std::string generated = "/run/systemd/generator/job.service";
  struct Case {
    const char* name;
    host::UnitState state;
    std::vector<std::string> ownFiles;
    UnitOwner owner;
  };
  const Case cases[] = {
      {"no unit of that name", {"job.service", "not-found", "inactive", ""}, {}, UnitOwner::nobody},
      {"the loader's, loaded", {"job.service", "loaded", "active", own}, {own}, UnitOwner::loader},
      {"made by the boot generator",
       {"job.service", "loaded", "active", generated},
       {generated},
       UnitOwner::loader},
      {"made at boot, loaded since",
       {"job.service", "loaded", "active", generated},
       {own, generated},
       UnitOwner::loader},
      {"the generator's path, not its file",
       {"job.service", "loaded", "active", generated},
       {own},
       UnitOwner::other},
      {"the loader's, written since",
       {"job.service", "not-found", "inactive", ""},
       {own},
       UnitOwner::loader},
      {"the loader's, refused by systemd",
       {"job.service", "bad-setting", "inactive", own},
       {own},
       UnitOwner::loader},
      {"a system unit",
       {"job.service", "loaded", "active", "/lib/systemd/system/job.service"},
       {},
       UnitOwner::other},
      {"one in /etc over the loader's",
       {"job.service", "loaded", "inactive", "/etc/systemd/system/job.service"},
       {own},
       UnitOwner::other},
      {"same path, not the loader's file",
       {"job.service", "loaded", "active", own},
       {},
       UnitOwner::other},
      {"masked", {"job.service", "masked", "inactive", "/dev/null"}, {}, UnitOwner::other},
      {"an alias of another unit",
       {"sshd.service", "loaded", "active", "/lib/x"},
       {},
       UnitOwner::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ownerOf("job.service", c.state, c.ownFiles), c.owner);
  }
}

}  // namespace
}  // namespace launchctl
