#include "host/proc/piped_child.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace host {
namespace {

using namespace std::chrono_literals;

constexpr WaitLimits kGenerous{60s, 5s};

class PipedChildTest : public ::testing::Test {
 protected:
  // As the helper does first thing: a write to a closed pipe fails instead of ending it.
  void SetUp() override { (void)::signal(SIGPIPE, SIG_IGN); }

  // Starts /bin/sh with `script`; false when it could not.
  bool start(PipedChild& child, const std::string& script) {
    const Fd sh(::open("/bin/sh", O_PATH | O_CLOEXEC));
    return child.launch(sh, "/bin/sh", {"-c", script});
  }
};

// The child goes on only once the answer to its first chunk has arrived, so the chunks cannot
// run together.
TEST_F(PipedChildTest, ReadsOnlyWhenArmedAndEndsWithTheChild) {
  PipedChild child;
  child.readInBackground();
  ASSERT_TRUE(start(child, "printf one; head -c 1 >/dev/null; printf two; exit 7"));
  std::vector<std::string> chunks;
  // The handler never arms another read: one chunk, and the wait still ends at the exit.
  const auto status = child.waitUntilExit(
      [&](std::string_view c) {
        chunks.emplace_back(c);
        child.write("x");
      },
      kGenerous);
  EXPECT_EQ(status, 7);
  EXPECT_EQ(chunks, std::vector<std::string>{"one"});
}

TEST_F(PipedChildTest, TheEndOfTheOutputIsAnEmptyChunk) {
  PipedChild child;
  child.readInBackground();
  ASSERT_TRUE(start(child, "printf abc; printf def >&2; exec >&- 2>&-; head -c 1 >/dev/null"));
  std::string all;
  int empty = 0;
  const auto status = child.waitUntilExit(
      [&](std::string_view c) {
        if (c.empty()) {
          ++empty;
          child.write("x");  // lets the child end
          return;
        }
        all += c;
        child.readInBackground();
      },
      kGenerous);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(all, "abcdef");
  EXPECT_EQ(empty, 1);
}

TEST_F(PipedChildTest, AnswersReachTheChild) {
  testing_support::TempDir dir;
  PipedChild child;
  child.readInBackground();
  ASSERT_TRUE(start(child, "printf ask; head -c 5 >" + (dir / "got")));
  const auto status = child.waitUntilExit(
      [&](std::string_view c) {
        if (c == "ask") child.write("hello");
        child.readInBackground();
      },
      kGenerous);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(dir.read("got"), "hello");
}

// Neither a child that never reads nor one that closed its input can stall or end the helper.
TEST_F(PipedChildTest, WritingNeverBlocks) {
  for (const char* script :
       {"printf go; head -c 4000000 /dev/zero", "exec <&-; printf go; sleep 0.1"}) {
    SCOPED_TRACE(script);
    PipedChild child;
    child.readInBackground();
    ASSERT_TRUE(start(child, script));
    const std::string big(std::size_t{1024} * 1024, 'a');
    const auto status = child.waitUntilExit(
        [&](std::string_view) {
          child.write(big);
          child.readInBackground();
        },
        kGenerous);
    EXPECT_EQ(status, 0);
  }
}

TEST_F(PipedChildTest, AChildEndedByASignalHasNoStatus) {
  PipedChild child;
  ASSERT_TRUE(start(child, "kill -TERM $$"));
  EXPECT_EQ(child.waitUntilExit([](std::string_view) {}, kGenerous), std::nullopt);
}

TEST_F(PipedChildTest, TheTimeLimitEndsTheChildWithTermThenKill) {
  testing_support::TempDir dir;
  const std::string mark = dir / "term";
  PipedChild child;
  // The child notes SIGTERM and carries on, so only SIGKILL can end it.
  ASSERT_TRUE(start(child, "trap 'echo term >>" + mark + "' TERM; while :; do sleep 0.05; done"));
  EXPECT_EQ(child.waitUntilExit([](std::string_view) {}, {200ms, 300ms}), std::nullopt);
  EXPECT_EQ(dir.read("term"), "term\n");
}

TEST_F(PipedChildTest, AStopSignalEndsTheChildAndLeavesTheHelper) {
  PipedChild child;
  child.readInBackground();
  ASSERT_TRUE(start(child, "printf go; exec sleep 30"));
  const auto status =
      child.waitUntilExit([&](std::string_view) { (void)::kill(::getpid(), SIGTERM); }, kGenerous);
  EXPECT_EQ(status, std::nullopt);
  sigset_t blocked;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
  EXPECT_FALSE(sigismember(&blocked, SIGTERM)) << "the signal mask was not restored";
}

TEST_F(PipedChildTest, AProgramThatCannotRunIsNotStarted) {
  testing_support::TempDir dir;
  dir.write("data", "not a program", 0755);
  const Fd data(::open((dir / "data").c_str(), O_PATH | O_CLOEXEC));
  PipedChild child;
  EXPECT_FALSE(child.launch(data, dir / "data", {}));
  EXPECT_EQ(child.waitUntilExit([](std::string_view) {}, kGenerous), std::nullopt);
}

}  // namespace
}  // namespace host
