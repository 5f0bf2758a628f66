#include "host/confine/syscall_filter.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/confine/compiled_filters.h"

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
           [] { return static_cast<int>(::syscall(SYS_getpgrp)); }, kKilledBySigsys},
      Case{"a call that fails with an errno instead",
           [](SyscallFilter& f) { f.fail("getpgrp", EPERM); },
           [] { return ::syscall(SYS_getpgrp) == -1 && errno == EPERM ? 0 : 1; }, "exit 0"},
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

// An i386 system call (getpid, 20 there) through int 0x80.
long i386GetPid() {
  long result = 20;
  asm volatile("int $0x80" : "+a"(result) : : "memory");
  return result;
}

// Whether a filter lets a library's code be mapped from its file, as the loader maps it.
bool loadsLibraries(FilterId id) {
  const FilterDefinition& definition = filterDefinition(id);
  return std::any_of(definition.extra.begin(), definition.extra.end(), [](const CallRule& r) {
    return r.name == "mmap" && r.conditions[0].value == abi::kProtExec;
  });
}

// Each compiled filter, loaded in a child: the child ends by itself, and any call outside the
// list, an exec, executable memory, a new namespace or a call through x32's or i386's numbering
// ends it with SIGSYS.
TEST(CompiledFilters, EachKillsWhatItDoesNotAllow) {
  const int library = ::open("/usr/lib/x86_64-linux-gnu/libc.so.6", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(library, 0);
  struct Case {
    const char* name;
    std::function<long()> call;
  };
  // A page to make executable; mapped before the filter holds.
  const long page =
      ::syscall(SYS_mmap, 0L, 4096L, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1L, 0L);
  ASSERT_NE(page, -1);
  const auto mapExecutable = [](long flags, long fd, long prot) {
    return [=] { return ::syscall(SYS_mmap, 0L, 4096L, prot, flags, fd, 0L) == -1 ? 1L : 0L; };
  };
  const std::vector<Case> killed = {
      {"a call outside the list", [] { return ::syscall(SYS_uname, nullptr); }},
      {"exec", [] { return ::syscall(SYS_execve, "/bin/true", nullptr, nullptr); }},
      {"anonymous executable memory",
       mapExecutable(MAP_PRIVATE | MAP_ANONYMOUS, -1, PROT_READ | PROT_EXEC)},
      {"a file mapped writable and executable",
       mapExecutable(MAP_PRIVATE, library, PROT_READ | PROT_WRITE | PROT_EXEC)},
      {"memory made executable",
       [=] { return ::syscall(SYS_mprotect, page, 4096L, PROT_READ | PROT_EXEC); }},
      {"unshare", [] { return ::syscall(SYS_unshare, CLONE_NEWUSER | CLONE_NEWNS); }},
      {"setns", [] { return ::syscall(SYS_setns, 0, CLONE_NEWNET); }},
      {"clone into a new namespace",
       [] {
         const long pid = ::syscall(SYS_clone, CLONE_NEWNS | SIGCHLD, 0L, 0L, 0L, 0L);
         if (pid == 0) ::syscall(SYS_exit_group, 0);
         return pid;
       }},
      {"x32", [] { return ::syscall(0x40000000 | 39); }},  // getpid in x32's numbering
      {"i386", [] { return i386GetPid(); }},
  };
  for (std::size_t i = 0; i < kFilterDefinitions.size(); ++i) {
    const auto id = static_cast<FilterId>(i);
    SCOPED_TRACE(std::string(filterDefinition(id).name) + ", " +
                 std::to_string(compiledFilter(id).size()) + " instructions");
    EXPECT_EQ(endOfChild([&] { return loadFilter(id) && ::syscall(SYS_brk, 0L) != -1 ? 0 : 1; }),
              "exit 0");
    for (const Case& c : killed) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(endOfChild([&] { return loadFilter(id) ? static_cast<int>(c.call()) : 100; }),
                kKilledBySigsys);
    }
    // Only a filter that loads libraries after it holds maps a file's code.
    const std::string libraryEnd = endOfChild([&] {
      return loadFilter(id)
                 ? static_cast<int>(mapExecutable(MAP_PRIVATE, library, PROT_READ | PROT_EXEC)())
                 : 100;
    });
    EXPECT_EQ(libraryEnd, loadsLibraries(id) ? "exit 0" : kKilledBySigsys);
  }
  (void)::syscall(SYS_munmap, page, 4096L);
  ::close(library);
}

}  // namespace
}  // namespace host
