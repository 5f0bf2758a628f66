#include "host/proc/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace host {
namespace {

// Nothing of the caller's environment: its PATH, BASH_ENV, PYTHONPATH, locale and the rest
// would steer a program that runs as root.
char kFixedPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char* const kChildEnvironment[] = {kFixedPath, nullptr};

// The kernel's own sigaction: the C library refuses to touch the two signals it keeps for
// itself, and its posix_spawn leaves them ignored in the child, so the child is set up here.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};
constexpr int kLastSignal = 64;

void closeRange(unsigned first, unsigned last, long openMax) {
  if (first > last || syscall(SYS_close_range, first, last, 0U) == 0) return;
  for (long fd = first; fd < openMax && fd <= long{last}; ++fd) (void)close(static_cast<int>(fd));
}

// Closes every descriptor above the standard streams but `keep`, also those a caller left
// without close-on-exec. Raw system calls only: it runs in the child.
void closeAbove2(int keep, long openMax) {
  if (keep < 3) return closeRange(3, ~0U, openMax);
  closeRange(3, static_cast<unsigned>(keep) - 1, openMax);
  closeRange(static_cast<unsigned>(keep) + 1, ~0U, openMax);
}

// What the child becomes: the file at `path`, or the one behind the descriptor `fd`.
struct Program {
  const char* path;
  int fd;
};

// Runs in the child between vfork() and execve(): raw system calls only, no allocation.
[[noreturn]] void becomeChild(Program program, char* const* argv, char* const* env,
                              const ChildStreams& streams, long openMax, volatile int* error) {
  const KernelSigaction byDefault{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      (void)syscall(SYS_rt_sigaction, sig, &byDefault, nullptr, sizeof(uint64_t));
    }
  }
  const int streamFds[3] = {streams.in, streams.out, streams.err};
  for (int to = 0; to < 3; ++to) {
    const int from = streamFds[to];
    const bool ok = from < 0 || (from == to ? fcntl(to, F_SETFD, 0) == 0 : dup2(from, to) == to);
    if (!ok) {
      *error = errno;
      _exit(127);
    }
  }
  closeAbove2(program.fd, openMax);
  // Not the caller's working directory, which could be a folder of the caller's.
  if (chdir("/") != 0) {
    *error = errno;
    _exit(127);
  }
  const uint64_t none = 0;
  (void)syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  if (program.fd < 0) {
    execve(program.path, argv, env);
  } else {
    (void)syscall(SYS_execveat, program.fd, "", argv, env, AT_EMPTY_PATH);
    // The kernel refuses a script whose descriptor would close before its interpreter opens
    // it; such a child keeps the descriptor.
    if (errno == ENOENT && fcntl(program.fd, F_SETFD, 0) == 0) {
      (void)syscall(SYS_execveat, program.fd, "", argv, env, AT_EMPTY_PATH);
    }
  }
  *error = errno;
  _exit(127);
}

std::optional<pid_t> start(Program program, const std::vector<std::string>& args,
                           const ChildStreams& streams) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.path));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const long openMax = sysconf(_SC_OPEN_MAX);

  // Signals stay blocked from here until the child has exec'd, so that no handler of the
  // helper ever runs in the child while it shares the helper's memory.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  (void)pthread_sigmask(SIG_SETMASK, &all, &previous);
  volatile int error = 0;
  const pid_t pid = vfork();
  if (pid == 0) becomeChild(program, argv.data(), kChildEnvironment, streams, openMax, &error);
  (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::nullopt;
  if (error != 0) {
    // The child could not become the program: reap it, it is not a running tool.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  return pid;
}

}  // namespace

std::optional<Pid> spawnChild(const char* path, const std::vector<std::string>& args,
                              const ChildStreams& streams) {
  return start({path, -1}, args, streams);
}

std::optional<Pid> spawnChildAt(int program, const std::string& name,
                                const std::vector<std::string>& args, const ChildStreams& streams) {
  // A descriptor among 0-2 would be replaced by a standard stream before the exec.
  if (program < 3) return std::nullopt;
  return start({name.c_str(), program}, args, streams);
}

void startDetached(const char* path, std::initializer_list<const char*> args) {
  (void)spawnChild(path, std::vector<std::string>(args.begin(), args.end()));
}

}  // namespace host
