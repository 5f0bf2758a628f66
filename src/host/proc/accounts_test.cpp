#include "host/proc/accounts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace host {
namespace {

constexpr const char* kName = "_quonparse";

std::string describe(const std::optional<AccountIds>& ids) {
  return ids ? std::to_string(ids->uid) + ":" + std::to_string(ids->gid) : "none";
}

TEST(Accounts, FindsTheAccountInPasswdText) {
  struct Case {
    const char* name;
    std::string passwd;
    const char* found;
  };
  const std::string root = "root:x:0:0:root:/root:/bin/bash\n";
  const std::string user = "_quonparse:x:998:997::/nonexistent:/usr/sbin/nologin";
  const Case cases[] = {
      {"among others", root + user + "\nalice:x:1000:1000::/home/alice:/bin/sh\n", "998:997"},
      {"the last line, without a line end", root + user, "998:997"},
      {"missing", root + "_quonparser:x:5:5::/:/bin/sh\nquonparse:x:6:6::/:/bin/sh\n", "none"},
      {"only as a prefix of a longer name", root + "_quonparse2:x:5:5::/:/bin/sh\n", "none"},
      {"the first line with the name decides", user + "\n_quonparse:x:5:5::/:/bin/sh\n", "998:997"},
      {"a malformed line is passed over",
       "_quonparse:x:12a:1::/:/bin/sh\n_quonparse:x:7:8::/:/bin/sh\n", "7:8"},
      {"six fields", "_quonparse:x:7:8::/\n", "none"},
      {"eight fields", "_quonparse:x:7:8::/:/bin/sh:extra\n", "none"},
      {"a negative uid", "_quonparse:x:-1:8::/:/bin/sh\n", "none"},
      {"a uid with a sign", "_quonparse:x:+7:8::/:/bin/sh\n", "none"},
      {"a uid with a space", "_quonparse:x: 7:8::/:/bin/sh\n", "none"},
      {"an empty gid", "_quonparse:x:7:::/:/bin/sh\n", "none"},
      {"the id that means none", "_quonparse:x:4294967295:8::/:/bin/sh\n", "none"},
      {"past 32 bits", "_quonparse:x:4294967296:8::/:/bin/sh\n", "none"},
      {"the highest id", "_quonparse:x:4294967294:8::/:/bin/sh\n", "4294967294:8"},
      {"root's ids are ids like others", "_quonparse:x:0:0::/:/bin/sh\n", "0:0"},
      {"a NIS line", "+_quonparse::::::\n", "none"},
      {"a line with a NUL in the name", std::string("_quonparse") + '\0' + ":x:7:8::/:/bin/sh\n",
       "none"},
      {"empty", "", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(findAccountIn(c.passwd, kName)), c.found);
  }
}

TEST(Accounts, FindsTheGroupInGroupText) {
  struct Case {
    const char* name;
    std::string group;
    std::optional<Gid> found;
  };
  const std::string root = "root:x:0:\n";
  const Case cases[] = {
      {"among others", root + "wheel:x:10:alice,bob\nstaff:x:50:\n", 10},
      {"the last line, without a line end", root + "wheel:x:10:", 10},
      {"missing", root + "wheels:x:11:\nwhee:x:12:\n", std::nullopt},
      {"the first well-formed line decides", "wheel:x:1a:\nwheel:x:13:\nwheel:x:14:\n", 13},
      {"three fields", "wheel:x:10\n", std::nullopt},
      {"five fields", "wheel:x:10:a:b\n", std::nullopt},
      {"a NIS line", "+wheel:::\n", std::nullopt},
      {"the id that means none", "wheel:x:4294967295:\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findGroupIn(c.group, "wheel"), c.found);
  }
}

// Only a file root alone may change is believed; anything else names no account.
TEST(Accounts, ReadsOnlyAPasswdFileThatRootAloneMayChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "the files' owners need root";
  testing_support::TempDir dir;
  const std::string line = "_quonparse:x:998:997::/nonexistent:/usr/sbin/nologin\n";
  dir.write("passwd", line, 0644);
  EXPECT_EQ(describe(findPasswdAccount((dir / "passwd").c_str(), kName)), "998:997");
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
  };
  for (const Case& c : {Case{"group-writable", 0664, 0}, Case{"world-writable", 0646, 0},
                        Case{"another user's", 0644, 1000}}) {
    SCOPED_TRACE(c.name);
    dir.write("passwd", line, c.mode);
    ASSERT_EQ(::chown((dir / "passwd").c_str(), c.owner, 0), 0);
    EXPECT_EQ(describe(findPasswdAccount((dir / "passwd").c_str(), kName)), "none");
    ASSERT_EQ(::unlink((dir / "passwd").c_str()), 0);
  }
  dir.mkdir("a-folder");
  ASSERT_EQ(::mkfifo((dir / "a-fifo").c_str(), 0644), 0);
  dir.symlink(dir / "good", "a-link");
  dir.write("good", line, 0644);
  dir.write("too-large", line + std::string(kMaxPasswdBytes, '#'), 0644);
  for (const char* name : {"a-folder", "a-fifo", "missing", "too-large"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(describe(findPasswdAccount((dir / name).c_str(), kName)), "none");
  }
  // A link is followed, as /etc/passwd may be one.
  EXPECT_EQ(describe(findPasswdAccount((dir / "a-link").c_str(), kName)), "998:997");
  // The group file is held to the same test.
  dir.write("group", "wheel:x:10:\n", 0644);
  EXPECT_EQ(findGroupFileId((dir / "group").c_str(), "wheel"), Gid{10});
  ASSERT_EQ(::chmod((dir / "group").c_str(), 0664), 0);
  EXPECT_EQ(findGroupFileId((dir / "group").c_str(), "wheel"), std::nullopt);
}

}  // namespace
}  // namespace host
