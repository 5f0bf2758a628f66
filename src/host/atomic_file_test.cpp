#include "host/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace host {
namespace {

using testing_support::TempDir;

// Every write goes only into a folder of root's that nobody else may write; elsewhere nothing
// is written.
TEST(AtomicFile, NothingIsWrittenIntoAFolderOthersCouldChange) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;  // makes the folder "dir"
  };
  const std::vector<Case> cases = {
      {"a link to a folder of root's",
       [](const TempDir& d) {
         d.mkdir("real");
         d.symlink(d / "real", "dir");
       }},
      {"a folder of another user that only that user may write",
       [](const TempDir& d) {
         d.mkdir("dir");
         ASSERT_EQ(::chown((d / "dir").c_str(), 4321, 4321), 0);
       }},
      {"a folder its group may write",
       [](const TempDir& d) {
         d.mkdir("dir");
         ASSERT_EQ(::chmod((d / "dir").c_str(), 0775), 0);
       }},
      {"a folder everyone may write",
       [](const TempDir& d) {
         d.mkdir("dir");
         ASSERT_EQ(::chmod((d / "dir").c_str(), 01777), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    c.make(d);
    d.write("dir/kept", "x", 0600);
    EXPECT_FALSE(writeFileAtomically((d / "dir/lastVersion.txt").c_str(), "1.0", 0644));
    EXPECT_FALSE(placeNewFile((d / "dir/SystemKey").c_str(), "key", {0, 0, 0400}));
    EXPECT_EQ(testing_support::namesIn(d / "dir"), std::vector<std::string>{"kept"});
  }
}

}  // namespace
}  // namespace host
