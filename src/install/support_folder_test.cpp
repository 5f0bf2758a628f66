/*
 * Checks the upgrade-marker decision on its own, with hand-made version answers, so no system
 * query or file write takes part.
 */
#include "install/support_folder.h"

#include <gtest/gtest.h>

namespace install {
namespace {

TEST(RecordVersion, UpgradeMarkerThreshold) {
  struct Case {
    const char* name;
    host::VersionAnswer answer;
    bool marker;
  };
  // 0x80001070 is negative as int32_t, so the signed comparison rejects it; both failed rows carry
  // values that would pass, so their status decides.
  for (const Case& c : {Case{"10.7.0 exactly", {0, 0x1070}, true},
                        Case{"10.6.8", {0, 0x1068}, false}, Case{"11.3", {0, 0x1130}, true},
                        Case{"sign bit set", {0, static_cast<int32_t>(0x80001070)}, false},
                        Case{"query failed", {host::kVersionQueryFailed, 0x1070}, false},
                        Case{"other failure status", {-1, 0x1100}, false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(passesUpgradeThreshold(c.answer), c.marker);
  }
}

}  // namespace
}  // namespace install
