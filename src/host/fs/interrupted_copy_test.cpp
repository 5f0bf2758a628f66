#include "host/fs/interrupted_copy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace host {
namespace {

using testing_support::TempDir;

// How a child ended: the signal that ended it, or 0 when it exited.
int endingSignal(const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  (void)::waitpid(child, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(InterruptedCopy, EachSignalRemovesTheTemporaryAndEndsTheProcessAsItWould) {
  for (const int sig : {SIGINT, SIGQUIT, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    TempDir dir;
    dir.write("temp", "partial");
    const int ended = endingSignal([&] {
      const Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
      InterruptedCopy interrupts;
      interrupts.watch(folder, "temp");
      (void)::raise(sig);
    });
    EXPECT_EQ(ended, sig);
    EXPECT_FALSE(dir.exists("temp"));
  }
}

// Before watch() a signal waits; once the copy is over, and for a signal the caller ignored,
// everything is as it was: the temporary is not the handler's any more.
TEST(InterruptedCopy, OutsideTheCopyAndForIgnoredSignalsNothingChanges) {
  struct Case {
    const char* name;
    std::function<void(const Fd& folder)> body;
    int ended;
    bool temporaryLeft;
  };
  const std::vector<Case> cases = {
      {"raised before watch()",
       [](const Fd& folder) {
         InterruptedCopy interrupts;
         (void)::raise(SIGINT);
         interrupts.watch(folder, "temp");
       },
       SIGINT, false},
      {"after the copy",
       [](const Fd& folder) {
         {
           InterruptedCopy interrupts;
           interrupts.watch(folder, "temp");
         }
         (void)::raise(SIGINT);
       },
       SIGINT, true},
      {"ignored by the caller",
       [](const Fd& folder) {
         (void)::signal(SIGINT, SIG_IGN);
         InterruptedCopy interrupts;
         interrupts.watch(folder, "temp");
         (void)::raise(SIGINT);
       },
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("temp", "partial");
    const int ended = endingSignal([&] {
      const Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
      c.body(folder);
    });
    EXPECT_EQ(ended, c.ended);
    EXPECT_EQ(dir.exists("temp"), c.temporaryLeft);
  }
}

}  // namespace
}  // namespace host
