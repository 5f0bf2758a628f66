#include "host/lists/system_version.h"

#include <string>

#include <gtest/gtest.h>

#include "host/parser/plist.h"
#include "test_files.h"

namespace host {
namespace {

using testing_support::fixtureBytes;

TEST(SystemVersion, EveryRealVersionListPacks) {
  struct Case {
    const char* file;
    int32_t value;
  };
  for (const Case& c :
       {Case{"systemversion/10.4.11.plist", 0x1049}, Case{"systemversion/10.6.8.plist", 0x1068},
        Case{"systemversion/10.7.2.plist", 0x1072}, Case{"systemversion/10.15.plist", 0x1090},
        Case{"systemversion/11.3.plist", 0x1130}}) {
    SCOPED_TRACE(c.file);
    const std::optional<std::string> version =
        Plist::fromOwnedBytes(fixtureBytes(c.file)).stringValue("ProductVersion");
    ASSERT_TRUE(version);
    const VersionAnswer answer = packSystemVersion(*version);
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.value, c.value);
  }
}

TEST(SystemVersion, PackingAndMalformedVersions) {
  struct Case {
    const char* version;
    int16_t status;
    int32_t value;
  };
  for (const Case& c :
       {Case{"10.7", 0, 0x1070}, Case{"10", 0, 0x1000}, Case{"9.2.1", 0, 0x0921},
        Case{"123.45.67", 0, 0x9999}, Case{"010.07.00", 0, 0x1070},
        Case{"10.99999999999999999999", 0, 0x1090}, Case{"", -5551, 0}, Case{"10.", -5551, 0},
        Case{".7", -5551, 0}, Case{"10..1", -5551, 0}, Case{"10.7.2.1", -5551, 0},
        Case{"10.7b", -5551, 0}, Case{" 10.7", -5551, 0}, Case{"-10.7", -5551, 0}}) {
    SCOPED_TRACE(c.version);
    const VersionAnswer answer = packSystemVersion(c.version);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(answer.value, c.value);
    }
  }
}

}  // namespace
}  // namespace host
