#include "units.h"

#include <gtest/gtest.h>

namespace launchctl {
namespace {

TEST(Units, OnlyTheLoadersOwnOrAFreeNameIsEverWritten) {
  const std::string own = "/run/systemd/system/job.service";
  struct Case {
    const char* name;
    host::UnitState state;
    bool ownFile;
    UnitOwner owner;
  };
  const Case cases[] = {
      {"no unit of that name",
       {"job.service", "not-found", "inactive", ""},
       false,
       UnitOwner::nobody},
      {"the loader's, loaded", {"job.service", "loaded", "active", own}, true, UnitOwner::loader},
      {"the loader's, written since",
       {"job.service", "not-found", "inactive", ""},
       true,
       UnitOwner::loader},
      {"the loader's, refused by systemd",
       {"job.service", "bad-setting", "inactive", own},
       true,
       UnitOwner::loader},
      {"a system unit",
       {"job.service", "loaded", "active", "/lib/systemd/system/job.service"},
       false,
       UnitOwner::other},
      {"one in /etc over the loader's",
       {"job.service", "loaded", "inactive", "/etc/systemd/system/job.service"},
       true,
       UnitOwner::other},
      {"same path, not the loader's file",
       {"job.service", "loaded", "active", own},
       false,
       UnitOwner::other},
      {"masked", {"job.service", "masked", "inactive", "/dev/null"}, false, UnitOwner::other},
      {"an alias of another unit",
       {"sshd.service", "loaded", "active", "/lib/x"},
       false,
       UnitOwner::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ownerOf("job.service", c.state, own, c.ownFile), c.owner);
  }
}

}  // namespace
}  // namespace launchctl
