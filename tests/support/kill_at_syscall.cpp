// quon-kill-at: runs a program under ptrace and kills it with SIGKILL at the entry of its N-th
// file-changing system call (a write, sync, truncation, rename, link, unlink or creating open),
// so a test can stop the helper at every step of a store in turn, exactly, without timing.
// The processes the program forks are followed and counted with it, and killed with it; one
// that execs another program (a tool) is let go at its exec.
//
//   quon-kill-at N RUID CMDLINE_FILE PROGRAM [ARGS...]
//
// PROGRAM runs with real uid RUID and effective and saved uid 0, as the front-end starts the
// helper. Before the kill, the program's /proc/PID/cmdline is copied to CMDLINE_FILE, as
// another user would see it in the process list. Prints "killed SYSCALL" or "exited STATUS".
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "test_files.h"

namespace {

// The name of a file-changing system call, or nothing for the others.
const char* changing(const __ptrace_syscall_info& info) {
  const auto& e = info.entry;
  switch (e.nr) {
    case SYS_write:
      return "write";
    case SYS_pwrite64:
      return "pwrite64";
    case SYS_writev:
      return "writev";
    case SYS_pwritev:
      return "pwritev";
    case SYS_pwritev2:
      return "pwritev2";
    case SYS_fsync:
      return "fsync";
    case SYS_fdatasync:
      return "fdatasync";
    case SYS_ftruncate:
      return "ftruncate";
    case SYS_truncate:
      return "truncate";
    case SYS_fallocate:
      return "fallocate";
    case SYS_rename:
      return "rename";
    case SYS_renameat:
      return "renameat";
    case SYS_renameat2:
      return "renameat2";
    case SYS_link:
      return "link";
    case SYS_linkat:
      return "linkat";
    case SYS_unlink:
      return "unlink";
    case SYS_unlinkat:
      return "unlinkat";
    case SYS_open:
      return (e.args[1] & O_CREAT) != 0 ? "open O_CREAT" : nullptr;
    case SYS_openat:
      return (e.args[2] & O_CREAT) != 0 ? "openat O_CREAT" : nullptr;
    default:
      return nullptr;
  }
}

void saveCmdline(pid_t pid, const char* file) {
  std::ofstream(file, std::ios::binary)
      << testing_support::readFile("/proc/" + std::to_string(pid) + "/cmdline");
}

[[noreturn]] void runChild(uid_t ruid, char** argv) {
  if (::setgroups(0, nullptr) != 0 || ::setresuid(ruid, 0, 0) != 0 ||
      ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
    std::_Exit(126);
  }
  (void)::raise(SIGSTOP);
  // In a sanitizer build the leak check cannot run under ptrace and would fail the program;
  // a later setting wins over one the caller gave.
  const char* given = std::getenv("ASAN_OPTIONS");
  const std::string options = std::string(given != nullptr ? given : "") + ":detect_leaks=0";
  (void)::setenv("ASAN_OPTIONS", options.c_str(), 1);
  ::execv(argv[0], argv);
  std::_Exit(127);
}

// Kills every process followed, the helper and what it forked, as a crash of the helper would
// end them all, and reaps the helper.
void killAll(const std::set<pid_t>& followed, pid_t helper) {
  for (const pid_t p : followed) ::kill(p, SIGKILL);
  int status = 0;
  while (::waitpid(helper, &status, __WALL) < 0 && errno == EINTR) {
  }
}

bool isEvent(int status, int event) { return status >> 8 == (SIGTRAP | (event << 8)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    (void)std::fprintf(stderr, "usage: quon-kill-at N RUID CMDLINE_FILE PROGRAM [ARGS...]\n");
    return 2;
  }
  const long target = std::strtol(argv[1], nullptr, 10);
  const auto ruid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
  const char* cmdlineFile = argv[3];
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) runChild(ruid, argv + 4);

  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return 1;
  // The processes the program forks are followed from their first instruction.
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL | PTRACE_O_TRACEFORK |
               PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE);
  std::set<pid_t> followed = {pid};
  bool started = false;  // counting starts once PROGRAM replaced this program's copy
  long count = 0;
  ::ptrace(PTRACE_SYSCALL, pid, nullptr, 0);
  for (;;) {
    const pid_t who = ::waitpid(-1, &status, __WALL);
    if (who < 0) return 1;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      followed.erase(who);
      if (who != pid) continue;
      std::printf("exited %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      return 0;
    }
    followed.insert(who);  // a new process's first stop may come before its parent's event
    if (isEvent(status, PTRACE_EVENT_EXEC) && (who != pid || started)) {
      // Another program (a tool the helper starts) is none of the helper's steps.
      ::ptrace(PTRACE_DETACH, who, nullptr, 0);
      followed.erase(who);
      continue;
    }
    started = started || isEvent(status, PTRACE_EVENT_EXEC);
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      // Events and the first stop of a new process are the tracer's; other signals go on.
      const bool ours = (status >> 16) != 0 || WSTOPSIG(status) == SIGSTOP;
      ::ptrace(PTRACE_SYSCALL, who, nullptr, ours ? 0 : WSTOPSIG(status));
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, who, sizeof info, &info) <= 0) return 1;
    const char* name = started && info.op == PTRACE_SYSCALL_INFO_ENTRY ? changing(info) : nullptr;
    if (name == nullptr || ++count < target) {
      ::ptrace(PTRACE_SYSCALL, who, nullptr, 0);
      continue;
    }
    saveCmdline(pid, cmdlineFile);
    killAll(followed, pid);
    std::printf("killed %s\n", name);
    return 0;
  }
}
