#include "host/fs/untrusted_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace host {
namespace {

using testing_support::TempDir;

// Opening and describing agree on what is there, and both tell the owner, group and mode.
TEST(UntrustedFile, OpensOnlyARegularFileAndNamesWhatElseIsThere) {
  TempDir dir;
  dir.write("key", "0123456789", 04640);
  // A group of its own where the test may give one, so that the group is not the owner's.
  const gid_t group = ::geteuid() == 0 ? 4242 : ::getegid();
  ASSERT_EQ(::chown((dir / "key").c_str(), static_cast<uid_t>(-1), group), 0);
  ASSERT_EQ(::chmod((dir / "key").c_str(), 04640), 0);  // chown clears the set-user-id bit
  dir.mkdir("folder");
  dir.symlink("key", "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    int result;
  };
  for (const Case& c : {Case{"key", 0}, Case{"link", -ELOOP}, Case{"folder", -EISDIR},
                        Case{"fifo", -EBADFD}, Case{"missing", -ENOENT}}) {
    SCOPED_TRACE(c.name);
    RegularFile file;
    EXPECT_EQ(openRegularFile((dir / c.name).c_str(), file), c.result);
    EXPECT_EQ(file.fd.valid(), c.result == 0);
    EXPECT_EQ(file.size, c.result == 0 ? 10u : 0u);
    FileOwnership described;
    EXPECT_EQ(describeRegularFile((dir / c.name).c_str(), described), c.result);
    if (c.result != 0) continue;
    for (const FileOwnership& o : {file.ownership, described}) {
      EXPECT_EQ(o.owner, ::geteuid());
      EXPECT_EQ(o.group, group);
      EXPECT_EQ(o.permissions, 04640u);
    }
  }
}

TEST(UntrustedFile, ReadsExactlyTheBytesAskedForAndTellsTheEnd) {
  TempDir dir;
  dir.write("ten", "0123456789");
  RegularFile file;
  ASSERT_EQ(openRegularFile((dir / "ten").c_str(), file), 0);
  std::array<char, 4> head{};
  ASSERT_TRUE(readExactly(file.fd, head.data(), head.size()));
  EXPECT_EQ(std::string(head.data(), head.size()), "0123");
  EXPECT_FALSE(atEndOfFile(file.fd));  // takes "4"
  std::array<char, 6> rest{};
  EXPECT_FALSE(readExactly(file.fd, rest.data(), rest.size())) << "only five bytes were left";
  EXPECT_TRUE(atEndOfFile(file.fd));
}

}  // namespace
}  // namespace host
