#include "host/confine/syscall_filter.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace host {
namespace {

// How a forked child that ran `body` ended: "exit N" or "signal N".
std::string endOfChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::syscall(SYS_exit_group, body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                           : "signal " + std::to_string(WTERMSIG(status));
}

const std::string kKilledBySigsys = "signal " + std::to_string(SIGSYS);

// The filter every case starts from: enough to end by itself.
SyscallFilter& exitOnly(SyscallFilter& filter) { return filter.allow("exit_group").allow("exit"); }

TEST(SyscallFilter, ACallOutsideTheListEndsTheProcessWithSigsys) {
  struct Case {
    const char* name;
    std::function<void(SyscallFilter&)> rules;
    std::function<int()> call;
    std::string end;
  };
  const pid_t parent = ::getpid();
  const std::vector<Case> cases = {
      Case{"a listed call works", [](SyscallFilter& f) { f.allow("getppid"); },
           [&] { return ::syscall(SYS_getppid) == parent ? 0 : 1; }, "exit 0"},
      Case{"an unlisted call ends it", [](SyscallFilter&) {},
           [] { return static_cast<int>(::syscall(SYS_getppid)); }, kKilledBySigsys},
      Case{"a call that fails with an errno instead",
           [](SyscallFilter& f) { f.fail("getppid", EPERM); },
           [] { return ::syscall(SYS_getppid) == -1 && errno == EPERM ? 0 : 1; }, "exit 0"},
      Case{"an argument that matches",
           [](SyscallFilter& f) {
             f.allow("getpriority", {{0, PRIO_PROCESS}});
           },
           [] {
             errno = 0;
             return ::syscall(SYS_getpriority, PRIO_PROCESS, 0) == -1 && errno != 0 ? 1 : 0;
           },
           "exit 0"},
      Case{"an argument that does not",
           [](SyscallFilter& f) {
             f.allow("getpriority", {{0, PRIO_PROCESS}});
           },
           [] { return static_cast<int>(::syscall(SYS_getpriority, PRIO_PGRP, 0)); },
           kKilledBySigsys},
      Case{"a masked argument",
           [](SyscallFilter& f) {
             f.allow("getpriority", {{1, 0, ~uint64_t{0xff}}});
           },
           [] { return static_cast<int>(::syscall(SYS_getpriority, PRIO_PROCESS, 0x100)); },
           kKilledBySigsys},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(endOfChild([&] {
                SyscallFilter filter;
                c.rules(exitOnly(filter));
                if (!filter.load()) return 100;
                return c.call();
              }),
              c.end);
  }
}

// A list with a name no system call has is refused whole: nothing is loaded.
TEST(SyscallFilter, AnUnknownCallSpoilsTheList) {
  EXPECT_EQ(endOfChild([] {
              SyscallFilter filter;
              exitOnly(filter).allow("no_such_call");
              if (filter.load()) return 100;
              return ::syscall(SYS_getppid) > 0 ? 0 : 1;
            }),
            "exit 0");
}

}  // namespace
}  // namespace host
