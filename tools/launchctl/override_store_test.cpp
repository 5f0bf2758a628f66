#include "override_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "list_file.h"
#include "temp_dir.h"

namespace launchctl {
namespace {

using testing_support::TempDir;

TEST(OverrideStore, WrittenRootsAloneAndReadBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "the store is root's: needs root";
  TempDir dir;
  const std::string path = dir / "etc/quon-launchctl/overrides.plist";
  std::string problem;
  std::optional<Overrides> store = readOverrides(path.c_str(), problem);
  ASSERT_TRUE(store) << problem << ": a missing store is an empty one";
  EXPECT_FALSE(store->disabled("a"));
  dir.mkdir("etc");
  store->setDisabled("a", true);
  ASSERT_TRUE(writeOverrides(path.c_str(), *store, problem)) << problem;
  EXPECT_EQ(dir.mode("etc/quon-launchctl"), 0755U);
  EXPECT_EQ(dir.mode("etc/quon-launchctl/overrides.plist"), 0600U);
  store->setDisabled("b", false);
  ASSERT_TRUE(writeOverrides(path.c_str(), *store, problem)) << problem;
  const std::optional<Overrides> again = readOverrides(path.c_str(), problem);
  ASSERT_TRUE(again) << problem;
  EXPECT_EQ(again->disabled("a"), true);
  EXPECT_EQ(again->disabled("b"), false);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"etc"});
  EXPECT_EQ(testing_support::namesIn(dir / "etc/quon-launchctl"),
            std::vector<std::string>{"overrides.plist"})
      << "no temporary is left";
}

TEST(OverrideStore, AStoreNotRootsAloneIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the store away";
  TempDir dir;
  const std::string path = dir / "overrides.plist";
  const std::string xml =
      "<plist version=\"1.0\"><dict><key>a</key><dict><key>Disabled</key><true/></dict></dict>"
      "</plist>";
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
  };
  for (const Case& c : {Case{"readable by others", 0644, 0}, Case{"writable by others", 0606, 0},
                        Case{"someone else's", 0600, 1000}}) {
    SCOPED_TRACE(c.name);
    dir.write("overrides.plist", xml, c.mode);
    ASSERT_EQ(::chown(path.c_str(), c.owner, 0), 0);
    std::string problem;
    EXPECT_FALSE(readOverrides(path.c_str(), problem));
    EXPECT_NE(problem.find(path), std::string::npos) << problem;
    Overrides none;
    EXPECT_TRUE(c.owner != 0 ||
                !writeOverrides((dir / "x/y/overrides.plist").c_str(), none, problem))
        << "a folder is made only where its parent is there";
  }
  dir.write("overrides.plist", xml, 0600);
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  std::string problem;
  const std::optional<Overrides> store = readOverrides(path.c_str(), problem);
  ASSERT_TRUE(store) << problem;
  EXPECT_EQ(store->disabled("a"), true);
}

TEST(ListFile, OnlyRegularFilesOfRootsThatOthersCannotWriteAreRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the lists";
  TempDir dir;
  const std::string xml =
      "<plist version=\"1.0\"><dict><key>Label</key><string>x</string></dict></plist>";
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    ListReading::Status status;
  };
  for (const Case& c : {Case{"root's 0644", 0644, 0, ListReading::Status::read},
                        Case{"root's 0600", 0600, 0, ListReading::Status::read},
                        Case{"group-writable", 0664, 0, ListReading::Status::dubious},
                        Case{"writable by others", 0646, 0, ListReading::Status::dubious},
                        Case{"a user's", 0644, 1000, ListReading::Status::dubious}}) {
    SCOPED_TRACE(c.name);
    dir.write("job.plist", xml, c.mode);
    ASSERT_EQ(::chown((dir / "job.plist").c_str(), c.owner, 0), 0);
    const ListReading r = readList((dir / "job.plist").c_str());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.dictionary.size(), c.status == ListReading::Status::read ? 1U : 0U);
  }
  dir.symlink(dir / "job.plist", "link.plist");
  EXPECT_EQ(readList((dir / "link.plist").c_str()).status, ListReading::Status::dubious);
  EXPECT_EQ(readList((dir / "none.plist").c_str()).status, ListReading::Status::missing);
  dir.write("bad.plist", "<plist><dict><key>", 0644);
  EXPECT_EQ(readList((dir / "bad.plist").c_str()).status, ListReading::Status::unreadable);
}

}  // namespace
}  // namespace launchctl
