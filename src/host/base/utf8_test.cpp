#include "host/base/utf8.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(Utf8, Validation) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  for (const Case& c :
       {Case{"startServer", true}, Case{"", true}, Case{"caf\xc3\xa9", true},
        Case{"\xe2\x98\x85", true}, Case{"\xf0\x9f\x98\x80", true}, Case{"\xff", false},
        Case{"\xc3", false}, Case{"\xc1\xb3", false}, Case{"\xe0\x80\xaf", false},
        Case{"\xed\xa0\x80", false}, Case{"\xf4\x90\x80\x80", false}, Case{"\x80", false},
        Case{"ab\xe2\x98", false}}) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(isUtf8(c.bytes), c.valid);
  }
}

TEST(Utf8, CStringTextKeepsUtf8AndReadsOtherBytesAsLatin1) {
  EXPECT_EQ(textFromCString("2.4.1"), "2.4.1");
  EXPECT_EQ(textFromCString("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(textFromCString("caf\xe9"), "caf\xc3\xa9");
  EXPECT_EQ(textFromCString("\xff\x80"), "\xc3\xbf\xc2\x80");
  EXPECT_EQ(textFromCString(""), "");
}

}  // namespace
}  // namespace host
