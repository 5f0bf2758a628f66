#include "host/base/shared_library.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(SharedLibrary, BindsWhatTheLibraryHasAndNothingElse) {
  const SharedLibrary libc("libc.so.6");
  ASSERT_TRUE(libc.loaded());
  pid_t (*ownPid)() = nullptr;
  ASSERT_TRUE(libc.bind("getpid", ownPid));
  EXPECT_EQ(ownPid(), ::getpid());
  int (*missing)() = nullptr;
  EXPECT_FALSE(libc.bind("quon_no_such_function", missing));
  EXPECT_EQ(missing, nullptr);
}

TEST(SharedLibrary, AMissingLibraryIsAbsentAndBindsNothing) {
  const SharedLibrary none("libquon-no-such-library.so.0");
  EXPECT_FALSE(none.loaded());
  pid_t (*ownPid)() = nullptr;
  EXPECT_FALSE(none.bind("getpid", ownPid));
  EXPECT_EQ(ownPid, nullptr);
}

}  // namespace
}  // namespace host
