#include "host/base/library_functions.h"

#include <unistd.h>

#include <gtest/gtest.h>

// Declared for its type alone: no library defines it.
extern "C" int quon_library_functions_test_missing();

namespace host {
namespace {

#define QUON_LIBC_FUNCTIONS(X) X(getpid) X(getppid)
QUON_LIBRARY_FUNCTIONS(Libc, QUON_LIBC_FUNCTIONS);
#define QUON_INCOMPLETE_FUNCTIONS(X) X(getpid) X(quon_library_functions_test_missing)
QUON_LIBRARY_FUNCTIONS(Incomplete, QUON_INCOMPLETE_FUNCTIONS);
// The same functions, bound once more: the loaded set is kept per type.
struct LibcElsewhere : Libc {};

TEST(LibraryFunctions, BindsEveryListedFunctionAndLoadsOnce) {
  const Libc* libc = loadFunctions<Libc>("libc.so.6");
  ASSERT_NE(libc, nullptr);
  EXPECT_EQ(libc->getpid(), ::getpid());
  EXPECT_EQ(libc->getppid(), ::getppid());
  EXPECT_EQ(loadFunctions<Libc>("libc.so.6"), libc);
}

TEST(LibraryFunctions, AMissingFunctionOrLibraryGivesNothing) {
  EXPECT_EQ(loadFunctions<Incomplete>("libc.so.6"), nullptr);
  EXPECT_EQ(loadFunctions<LibcElsewhere>("libquon-no-such-library.so.0"), nullptr);
}

}  // namespace
}  // namespace host
