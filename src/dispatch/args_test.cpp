/*
 * Builds argument vectors, constructs Args on them and checks both sides: what the accessors
 * return and what is left in the argument memory.
 */
#include "dispatch/args.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dispatch {
namespace {

// An argument vector in writable memory, as the kernel hands it to main().
struct Argv {
  // The pointers lead into the strings of storage, so storage must not grow and the object must
  // not be copied once they are taken.
  explicit Argv(std::vector<std::string> args) : storage(std::move(args)) {
    for (std::string& s : storage) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(storage.size()); }
  char** argv() { return pointers.data(); }
  std::vector<std::string> storage;
  std::vector<char*> pointers;
};

TEST(Args, SecretArgumentsAreCopiedAndScrubbed) {
  struct Case {
    std::vector<std::string> args;
    std::size_t secret;
  };
  for (const Case& c : {Case{{"quon-helper", "keychain", "s3cret", "more"}, 2},
                        Case{{"quon-helper", "directory", "admin", "pa55word", "/LDAPv3/x"}, 3}}) {
    SCOPED_TRACE(c.args[1]);
    Argv argv(c.args);
    const Args args(argv.argc(), argv.argv());
    ASSERT_NE(args.secret(c.secret), nullptr);
    EXPECT_EQ(args.secret(c.secret)->view(), c.args[c.secret]);
    EXPECT_EQ(args.at(c.secret), c.args[c.secret]);
    // The bytes are zeroed but the length stays: "s3cret" becomes six null bytes.
    EXPECT_EQ(std::string(argv.storage[c.secret].size(), '\0'), argv.storage[c.secret])
        << "the argument memory still holds the secret";
    EXPECT_EQ(argv.storage[c.secret - 1], c.args[c.secret - 1]) << "others stay";
  }
}

// "fileChecks" has no row in the secret table, so index 2 stays readable in both places; index 3
// equals argc and yields nothing.
TEST(Args, OtherWordsKeepTheirArguments) {
  Argv argv({"quon-helper", "fileChecks", "1.2.3"});
  const Args args(argv.argc(), argv.argv());
  EXPECT_EQ(args.secret(2), nullptr);
  EXPECT_EQ(args.at(2), "1.2.3");
  EXPECT_EQ(argv.storage[2], "1.2.3");
  EXPECT_FALSE(args.at(3));
}

}  // namespace
}  // namespace dispatch
