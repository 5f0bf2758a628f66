#include "host/confine/worker_calls.h"

#include <sched.h>
#include <signal.h>

#include <span>

namespace host {

namespace {

// Files: reading the lists, rewriting them atomically and durably, removing a tree. The
// converters of a list's encoding and the parsers' libraries are loaded on first use, so the
// loader's calls are here too.
constexpr const char* kFileCalls[] = {
    "openat",    "read",       "pread64",   "write",      "writev",   "lseek",      "close",
    "fstat",     "newfstatat", "statx",     "fstatfs",    "fcntl",    "getdents64", "fsync",
    "fdatasync", "flock",      "fchown",    "fchmod",     "renameat", "renameat2",  "linkat",
    "unlinkat",  "getrandom",  "faccessat", "faccessat2",
};
// Memory and the C library's own.
constexpr const char* kProcessCalls[] = {
    "brk",
    "mmap",
    "munmap",
    "mprotect",
    "mremap",
    "madvise",
    "futex",
    "getpid",
    "gettid",
    "getuid",
    "geteuid",
    "getgid",
    "getegid",
    "rt_sigprocmask",
    "rt_sigaction",
    "set_robust_list",
    "rseq",
    "exit",
    "exit_group",
    "prlimit64",
    "sched_getaffinity",
};
// Its parse children: made, fed, timed, reaped, and what each child does to confine itself
// (the child's own filter is stacked on this one).
constexpr const char* kParseChildCalls[] = {
    "pipe2",
    "pidfd_open",
    "poll",
    "wait4",
    "kill",
    "rt_sigpending",
    "rt_sigtimedwait",
    "setgroups",
    "setresgid",
    "setresuid",
    "prctl",
    "landlock_create_ruleset",
    "landlock_add_rule",
    "landlock_restrict_self",
    "seccomp",
    "close_range",
    "memfd_create",
    "clock_gettime",
};
// The log, when an administrator switched it on.
constexpr const char* kLogCalls[] = {"socket", "connect", "sendto"};

}  // namespace

void allowWorkerCalls(SyscallFilter& filter) {
  using Calls = std::span<const char* const>;
  for (const Calls calls :
       {Calls(kFileCalls), Calls(kProcessCalls), Calls(kParseChildCalls), Calls(kLogCalls)}) {
    for (const char* name : calls) filter.allow(name);
  }
  // fork() alone: no new namespace, thread or shared memory.
  filter.allow("clone", {{0, CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID | SIGCHLD}});
}

}  // namespace host
