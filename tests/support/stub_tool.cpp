// A recording stand-in for the system tools the helper starts (/bin/launchctl,
// /usr/sbin/sysctl, /usr/bin/killall), and the sandbox's "settle" step.
//
// As a tool it appends one line to /run/quon-test/tools.log with a single write, so that
// children started at once never interleave: a monotonic timestamp, its user and group ids
// and supplementary groups, its arguments and the state it inherited (descriptors, signal
// dispositions and mask, loader variables, working directory). Run as "quon-stub ARGS" it records
// the same way, as a marker a test can set. As "quon-stub settle" it waits until every other
// process of the sandbox's pid namespace has ended, so that no record is lost when the sandbox is
// torn down.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "paths.h"
#include "process_state.h"
#include "record_escape.h"
#include "test_files.h"

namespace {

using record_escape::escape;
using testing_support::loaderVariables;
using testing_support::openDescriptors;
using testing_support::statusField;

// The supplementary groups, comma-separated.
std::string supplementaryGroups() {
  gid_t groups[NGROUPS_MAX];
  const int n = getgroups(NGROUPS_MAX, groups);
  std::string out;
  for (int i = 0; i < n; ++i) out += (i == 0 ? "" : ",") + std::to_string(groups[i]);
  return out;
}

int record(int argc, char** argv) {
  uid_t r, e, s;
  getresuid(&r, &e, &s);
  gid_t rg, eg, sg;
  getresgid(&rg, &eg, &sg);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  const auto rt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::string status = testing_support::readFile("/proc/self/status");
  char cwd[4096] = "?";
  if (getcwd(cwd, sizeof cwd) == nullptr) std::strcpy(cwd, "?");
  std::string line =
      "t=" + std::to_string(ns) + "\trt=" + std::to_string(rt) + "\truid=" + std::to_string(r) +
      "\teuid=" + std::to_string(e) + "\tsuid=" + std::to_string(s) +
      "\trgid=" + std::to_string(rg) + "\tegid=" + std::to_string(eg) +
      "\tsgid=" + std::to_string(sg) + "\tgroups=" + supplementaryGroups() +
      "\tfds=" + openDescriptors() + "\tsigblk=" + statusField(status, "SigBlk") +
      "\tsigign=" + statusField(status, "SigIgn") + "\tseccomp=" + statusField(status, "Seccomp") +
      "\tld=" + loaderVariables() + "\tcwd=" + escape(cwd) + "\tprog=" + escape(argv[0]);
  for (int i = 1; i < argc; ++i) line += "\targ=" + escape(argv[i]);
  line += '\n';
  const int fd = open(e2e::kToolsLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  return ok ? 0 : 1;
}

std::string commandName(pid_t pid) {
  std::string name = testing_support::readFile("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Processes named after "--except" (a bus daemon a test started, say) are not waited for.
bool othersRunning(int argc, char** argv) {
  const pid_t self = getpid();
  const pid_t parent = getppid();
  DIR* d = opendir("/proc");
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* e = readdir(d)) {
    const auto pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    if (pid <= 1 || pid == self || pid == parent) continue;
    bool excepted = false;
    const std::string name = commandName(pid);
    for (int i = 2; i + 1 < argc; i += 2) {
      if (std::string_view(argv[i]) == "--except" && name == argv[i + 1]) excepted = true;
    }
    found = found || !excepted;
  }
  closedir(d);
  return found;
}

int settle(int argc, char** argv) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (othersRunning(argc, argv) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return 0;
}

}  // namespace

// "quon-stub exchange A B COUNT": swaps the two paths COUNT times with renameat2's
// RENAME_EXCHANGE, as a racer swapping a folder for a link under a running helper would;
// ends early once either path is gone.
int exchange(const char* a, const char* b, long count) {
  for (long i = 0; i < count; ++i) {
    if (renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0) return 0;
  }
  return 0;
}

// "quon-stub with-blocked-signals PROGRAM ARGS...": runs PROGRAM with every signal blocked,
// as a hostile caller could.
int runWithBlockedSignals(char** argv) {
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, nullptr);
  execv(argv[0], argv);
  return 127;
}

// "quon-stub with-ignored-signals PROGRAM ARGS...": runs PROGRAM with every signal that can be
// ignored set to SIG_IGN (SIGCHLD among them, which a shell's trap does not pass on).
int runWithIgnoredSignals(char** argv) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)signal(sig, SIG_IGN);
  }
  execv(argv[0], argv);
  return 127;
}

// Watches DIR with inotify (read access is all that takes), writes a line to the FIFO GO (the
// helper waits for it to start), and waits (up to 30 s) for the first event in DIR; prints
// "no event" when none came.
bool letGoAndAwaitTouch(const char* dir, const char* go) {
  const int events = inotify_init1(IN_CLOEXEC);
  if (events < 0 || inotify_add_watch(events, dir, IN_ALL_EVENTS) < 0) return false;
  // A step gated on GO only opens it, and may close it again before the line is written.
  (void)signal(SIGPIPE, SIG_IGN);
  const int fifo = open(go, O_WRONLY | O_CLOEXEC);
  if (fifo < 0) return false;
  const bool wrote = write(fifo, "\n", 1) == 1 || errno == EPIPE;
  close(fifo);
  if (!wrote) return false;
  pollfd ready{events, POLLIN, 0};
  if (poll(&ready, 1, 30'000) != 1) {
    std::puts("no event");
    return false;
  }
  return true;
}

// "quon-stub stop-and-kill-on-touch DIR PID GO" (PID as pidFrom reads it): what a caller without
// privilege can try on a helper it started. Watches DIR with inotify (read access is all that
// takes), writes a line to the FIFO GO (the helper waits for it to start), and at the first event
// in DIR sends PID SIGSTOP and then SIGKILL, printing how each went: "SIGSTOP EPERM", "SIGKILL
// sent".
int stopAndKillOnTouch(const char* dir, pid_t pid, const char* go) {
  if (!letGoAndAwaitTouch(dir, go)) return 1;
  for (const int sig : {SIGSTOP, SIGKILL}) {
    const bool sent = kill(pid, sig) == 0;
    std::printf("SIG%s %s\n", sigabbrev_np(sig), sent ? "sent" : strerrorname_np(errno));
  }
  return 0;
}

// "quon-stub append-when-told FILE OPENED GO TEXT": a caller that keeps a descriptor open for
// appending to FILE across another program's run. Opens FILE, then the FIFO OPENED to write (a
// step gated on it starts only then), waits for a line on the FIFO GO, appends TEXT through the
// descriptor and prints what the descriptor now reaches (through /proc/self/fd).
int appendWhenTold(const char* file, const char* opened, const char* go, const char* text) {
  const int held = open(file, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (held < 0) return 1;
  const int gate = open(opened, O_WRONLY | O_CLOEXEC);
  if (gate >= 0) close(gate);
  const int told = gate >= 0 ? open(go, O_RDONLY | O_CLOEXEC) : -1;
  char c = 0;
  while (told >= 0 && read(told, &c, 1) == 1 && c != '\n') {
  }
  if (told >= 0) close(told);
  const std::size_t length = std::strlen(text);
  const bool appended = told >= 0 && write(held, text, length) == static_cast<ssize_t>(length);
  const std::string reached =
      appended ? testing_support::readFile("/proc/self/fd/" + std::to_string(held)) : "";
  close(held);
  if (!appended) return 1;
  return std::fwrite(reached.data(), 1, reached.size(), stdout) == reached.size() ? 0 : 1;
}

// "quon-stub type-at-prompts LOG PROMPT LINE...": a user at a terminal, its standard output
// the terminal's input. Writes each LINE and a line end once LOG holds PROMPT once more than
// before (or after 10 s, when it does not), as a user types only once asked.
int typeAtPrompts(const char* log, std::string_view prompt, char** lines) {
  for (std::size_t asked = 1; *lines != nullptr; ++asked, ++lines) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string shown = access(log, F_OK) == 0 ? testing_support::readFile(log) : "";
      std::size_t seen = 0;
      for (std::size_t at = shown.find(prompt); at != std::string::npos;
           at = shown.find(prompt, at + prompt.size())) {
        ++seen;
      }
      if (seen >= asked) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string line = std::string(*lines) + "\n";
    if (write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return 1;
    }
  }
  return 0;
}

// "quon-stub await-entry DIR PREFIX EXCEPT": waits (up to 10 s) until DIR holds an entry whose
// name begins with PREFIX, other than EXCEPT, and prints the names of all such entries then,
// one a line; nothing, and 1, when none came.
int awaitEntry(const char* dir, std::string_view prefix, std::string_view except) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    std::string found;
    for (const std::string& name : testing_support::namesIn(dir)) {
      if (name.starts_with(prefix) && name != except) found += name + "\n";
    }
    if (!found.empty())
      return std::fwrite(found.data(), 1, found.size(), stdout) == found.size() ? 0 : 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return 1;
}

// "quon-stub hold-lock PATH MARK": takes an exclusive flock on PATH (a file or a folder), as
// anyone who may open PATH can, makes the file MARK once it holds it, and holds it until killed.
int holdLock(const char* path, const char* mark) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  const int made = flock(fd, LOCK_EX) == 0 ? open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
  if (made < 0) {
    close(fd);
    return 1;
  }
  close(made);
  for (;;) pause();
}

// "quon-stub child-pid PID": prints the pid of PID's first child.
int childPid(pid_t pid) {
  const std::string p = std::to_string(pid);
  const std::string children = testing_support::readFile("/proc/" + p + "/task/" + p + "/children");
  const long child = std::strtol(children.c_str(), nullptr, 10);
  if (child <= 0) return 1;
  std::printf("%ld\n", child);
  return 0;
}

// "quon-stub limit PID NAME": prints the row of /proc/PID/limits that begins with NAME, each
// run of spaces squeezed to one ("Max core file size 0 0 bytes ").
int limitRow(pid_t pid, std::string_view name) {
  std::string row;
  const std::string limits = testing_support::readFile("/proc/" + std::to_string(pid) + "/limits");
  for (std::size_t at = 0; at < limits.size();) {
    const std::size_t end = std::min(limits.find('\n', at), limits.size());
    if (std::string_view(limits).substr(at, end - at).starts_with(name)) {
      for (std::size_t i = at; i < end; ++i) {
        if (limits[i] != ' ' || row.empty() || row.back() != ' ') row += limits[i];
      }
      break;
    }
    at = end + 1;
  }
  if (row.empty()) return 1;
  std::printf("%s\n", row.c_str());
  return 0;
}

// "quon-stub signal PID SIGNUM": sends PID the signal, as kill(1) does.
int sendSignal(pid_t pid, int sig) { return kill(pid, sig) == 0 ? 0 : 1; }

// "quon-stub seize PID": tries to become PID's tracer, as a debugger attaching to it would, and
// prints "seized" or the error's name ("EPERM"). Ending detaches the tracee again.
int seize(pid_t pid) {
  const bool seized = ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0;
  std::puts(seized ? "seized" : strerrorname_np(errno));
  return 0;
}

// "quon-stub add-entries DIR COUNT": adds up to COUNT entries to DIR as fast as it can, a file
// "racer.N" and a folder "racer-dir.N" holding a file in turn, as a racer adding entries to a
// folder that is being removed would. Prints "adding" once the first entry is there, and ends
// early once DIR is gone, printing how it ended: "gone N" or "done N", N the entries it added.
int addEntries(const char* dir, long count) {
  long added = 0;
  for (long i = 0; i < count; ++i) {
    const std::string name =
        std::string(dir) + (i % 2 == 0 ? "/racer." : "/racer-dir.") + std::to_string(i);
    bool ok = false;
    if (i % 2 == 0) {
      const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ok = fd >= 0;
      if (ok) close(fd);
    } else if (mkdir(name.c_str(), 0755) == 0) {
      ok = true;
      const int fd = open((name + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    }
    if (!ok && errno == ENOENT) {
      std::printf("gone %ld\n", added);
      return 0;
    }
    added += ok ? 1 : 0;
    if (added == 1 && ok) {
      std::puts("adding");
      (void)std::fflush(stdout);
    }
  }
  std::printf("done %ld\n", added);
  return 0;
}

// "quon-stub count-temporaries DIR SEEN STOP": follows DIR's entries with inotify and counts
// the helper's temporaries (".quon-*") that exist at once. Creates the file WATCHING once the
// watch is in place (STOP's name with ".watching" added), SEEN at the first temporary, and
// ends once STOP exists, printing "max N left M": the most that existed at one time, and how
// many were left.
int countTemporaries(const char* dir, const char* seen, const char* stop) {
  const int events = inotify_init1(IN_CLOEXEC);
  if (events < 0 || inotify_add_watch(events, dir, IN_CREATE | IN_DELETE | IN_MOVED_FROM) < 0) {
    return 1;
  }
  const std::string watching = std::string(stop) + ".watching";
  close(open(watching.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  int live = 0;
  int most = 0;
  alignas(inotify_event) char buffer[65536];
  while (access(stop, F_OK) != 0) {
    pollfd ready{events, POLLIN, 0};
    if (poll(&ready, 1, 10) != 1) continue;
    const ssize_t n = read(events, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->len == 0 || std::string_view(e->name).rfind(".quon-", 0) != 0) continue;
      if ((e->mask & IN_CREATE) != 0) {
        if (live++ == 0 && most == 0) close(open(seen, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        most = std::max(most, live);
      } else {
        --live;
      }
    }
  }
  std::printf("max %d left %d\n", most, live);
  return 0;
}

bool writeWord(const std::string& path, const char* word) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && write(fd, word, std::strlen(word)) > 0;
  if (fd >= 0) close(fd);
  return ok;
}

bool waitForFile(const char* path) {
  for (int i = 0; i < 3000 && access(path, F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return access(path, F_OK) == 0;
}

// "quon-stub freeze-on-touch DIR CGROUP GO FROZEN RELEASE": what a caller can do through a
// cgroup of its own. Watches DIR with inotify, writes a line to the FIFO GO, and at the first
// event in DIR freezes CGROUP and prints "frozen: PIDS", the processes the cgroup held; then
// creates FROZEN, waits for RELEASE to exist, kills everything in CGROUP and prints "killed".
int freezeOnTouch(const char* dir, const std::string& cgroup, const char* go, const char* frozen,
                  const char* release) {
  if (!letGoAndAwaitTouch(dir, go)) return 1;
  if (!writeWord(cgroup + "/cgroup.freeze", "1"))
    std::printf("freeze %s\n", strerrorname_np(errno));
  std::string pids = testing_support::readFile(cgroup + "/cgroup.procs");
  for (char& c : pids) c = c == '\n' ? ' ' : c;
  std::printf("frozen: %s\n", pids.c_str());
  (void)std::fflush(stdout);
  close(open(frozen, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!waitForFile(release)) return 1;
  std::puts(writeWord(cgroup + "/cgroup.kill", "1") ? "killed" : strerrorname_np(errno));
  return 0;
}

// "quon-stub tree DIR FOLDERS FILES [BYTES]": DIR (made where missing) with FOLDERS folders
// of FILES files each, empty or of BYTES bytes; a tree to remove. Ends with 1 on a failure.
int tree(const char* dir, long folders, long files, std::size_t bytes) {
  if (mkdir(dir, 0755) != 0 && errno != EEXIST) return 1;
  const std::string data(bytes, 'x');
  char name[32];
  for (long d = 0; d < folders; ++d) {
    (void)std::snprintf(name, sizeof name, "/d%04ld", d);
    const std::string folder = dir + std::string(name);
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return 1;
    for (long f = 0; f < files; ++f) {
      (void)std::snprintf(name, sizeof name, "/f%05ld", f);
      const int fd = open((folder + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return 1;
      const bool written =
          data.empty() || write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
      close(fd);
      if (!written) return 1;
    }
  }
  return 0;
}

// A PID argument: the number itself, or a path to a file that holds it (a step's pid file).
pid_t pidFrom(const char* arg) {
  if (arg[0] != '/') return static_cast<pid_t>(std::strtol(arg, nullptr, 10));
  const std::string text = testing_support::readFile(arg);
  return static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
}

int main(int argc, char** argv) {
  const bool asStub = std::string_view(argv[0]).ends_with("quon-stub");
  if (asStub && argc >= 2 && std::string_view(argv[1]) == "settle") return settle(argc, argv);
  if (asStub && argc == 5 && std::string_view(argv[1]) == "exchange") {
    return exchange(argv[2], argv[3], std::strtol(argv[4], nullptr, 10));
  }
  if (asStub && argc >= 3 && std::string_view(argv[1]) == "with-blocked-signals") {
    return runWithBlockedSignals(argv + 2);
  }
  if (asStub && argc == 4 && std::string_view(argv[1]) == "hold-lock") {
    return holdLock(argv[2], argv[3]);
  }
  if (asStub && argc == 3 && std::string_view(argv[1]) == "child-pid") {
    return childPid(pidFrom(argv[2]));
  }
  if (asStub && argc == 4 && std::string_view(argv[1]) == "limit") {
    return limitRow(pidFrom(argv[2]), argv[3]);
  }
  if (asStub && argc == 4 && std::string_view(argv[1]) == "signal") {
    return sendSignal(pidFrom(argv[2]), static_cast<int>(std::strtol(argv[3], nullptr, 10)));
  }
  if (asStub && argc == 5 && std::string_view(argv[1]) == "await-entry") {
    return awaitEntry(argv[2], argv[3], argv[4]);
  }
  if (asStub && argc >= 4 && std::string_view(argv[1]) == "type-at-prompts") {
    return typeAtPrompts(argv[2], argv[3], argv + 4);
  }
  if (asStub && argc == 6 && std::string_view(argv[1]) == "append-when-told") {
    return appendWhenTold(argv[2], argv[3], argv[4], argv[5]);
  }
  if (asStub && argc == 5 && std::string_view(argv[1]) == "stop-and-kill-on-touch") {
    return stopAndKillOnTouch(argv[2], pidFrom(argv[3]), argv[4]);
  }
  if (asStub && argc >= 3 && std::string_view(argv[1]) == "with-ignored-signals") {
    return runWithIgnoredSignals(argv + 2);
  }
  if (asStub && argc == 3 && std::string_view(argv[1]) == "seize") {
    return seize(pidFrom(argv[2]));
  }
  if (asStub && argc == 7 && std::string_view(argv[1]) == "freeze-on-touch") {
    return freezeOnTouch(argv[2], argv[3], argv[4], argv[5], argv[6]);
  }
  if (asStub && argc == 5 && std::string_view(argv[1]) == "count-temporaries") {
    return countTemporaries(argv[2], argv[3], argv[4]);
  }
  if (asStub && argc == 4 && std::string_view(argv[1]) == "add-entries") {
    return addEntries(argv[2], std::strtol(argv[3], nullptr, 10));
  }
  if (asStub && (argc == 5 || argc == 6) && std::string_view(argv[1]) == "tree") {
    return tree(argv[2], std::strtol(argv[3], nullptr, 10), std::strtol(argv[4], nullptr, 10),
                argc == 6 ? std::strtoul(argv[5], nullptr, 10) : 0);
  }
  return record(argc, argv);
}
