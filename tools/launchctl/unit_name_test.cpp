#include "unit_name.h"

#include <string>

#include <gtest/gtest.h>

namespace launchctl {
namespace {

TEST(UnitName, EscapedAsSystemdEscapeDoes) {
  struct Case {
    std::string label;
    std::string unit;
  };
  for (const Case& c : {Case{"com.brindlex.ppp.l2tp", "com.brindlex.ppp.l2tp.service"},
                        Case{"my-daemon", "my\\x2ddaemon.service"}, Case{"a/b", "a-b.service"},
                        Case{".hidden", "\\x2ehidden.service"}, Case{"a.b_c:d", "a.b_c:d.service"},
                        Case{"two words", "two\\x20words.service"}, Case{"x@y", "x\\x40y.service"},
                        Case{"back\\slash", "back\\x5cslash.service"},
                        Case{"\xc3\xa9t\xc3\xa9", "\\xc3\\xa9t\\xc3\\xa9.service"}}) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(unitNameFor(c.label), c.unit);
    EXPECT_EQ(labelOfUnit(c.unit), c.label);
  }
}

TEST(UnitName, LabelsNoUnitCanBeNamedAfterAreRefused) {
  EXPECT_FALSE(unitNameFor(""));
  EXPECT_FALSE(unitNameFor("a\nb"));
  EXPECT_FALSE(unitNameFor("tab\there"));
  EXPECT_FALSE(unitNameFor(std::string("nul\0x", 5)));
  EXPECT_TRUE(unitNameFor(std::string(247, 'a'))) << "255 with the suffix";
  EXPECT_FALSE(unitNameFor(std::string(248, 'a')));
  EXPECT_FALSE(unitNameFor(std::string(62, '-'))) << "each dash takes four";
}

TEST(UnitName, OnlyNamesTheLoaderMakesHaveALabel) {
  EXPECT_EQ(labelOfUnit("ssh.service"), "ssh");
  EXPECT_EQ(labelOfUnit("foo-bar.service"), "foo/bar");
  EXPECT_FALSE(labelOfUnit("my\\x2Ddaemon.service")) << "upper-case hex is not systemd-escape's";
  EXPECT_FALSE(labelOfUnit("a\\x41.service")) << "an escaped letter";
  EXPECT_FALSE(labelOfUnit("x.socket"));
  EXPECT_FALSE(labelOfUnit(".service"));
}

}  // namespace
}  // namespace launchctl
