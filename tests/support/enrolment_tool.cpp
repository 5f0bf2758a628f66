// A stand-in for the enrolment tool, driven by a script of steps in
// /run/quon-test/enrolment-script, one a line. It records what it saw into
// /run/quon-test/enrolment.log, one record a line, each written with a single write: the kind,
// then tab-separated fields, escaped (\\, \t, \n, \xHH).
//
// At the start it records "start" (its descriptors, ignored and blocked signals, standard
// streams, loader variables) and "argv".
// Steps:
//   out TEXT, err TEXT   write TEXT (escapes allowed) to stdout or stderr with one write
//   drain                wait until the helper has read everything written so far
//   read                 one read of stdin, recorded as "read BYTES" ("eof" at its end)
//   readn N              read until N bytes or the end, recorded as one "read"
//   avail                record what stdin holds right now, without waiting ("avail BYTES")
//   close-stdin, close-out (stdout and stderr)
//   sleep MS, exit N, kill SIG (itself), signal-parent SIG
//   on-term exit N       on SIGTERM record "term" and exit N;  on-term ignore
//   flood N              write N bytes without a line end or prompt to stdout
//   prompts N            write "Password:" N times, each read by the helper on its own, and
//                        never read an answer
//   parent-hwm           record the helper's peak memory ("hwm KB", from /proc/PPID/status)
//   parent-cmdline       record the helper's command line as the process list shows it
//   parent-environ       record the helper's environment as /proc shows it ("environ" BYTES)
//   environ              record its own environment as /proc shows it ("own-environ" BYTES)
//   grandchild SECONDS   leave a "sleep SECONDS" behind that holds the output pipe open
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "paths.h"
#include "process_state.h"
#include "record_escape.h"
#include "test_files.h"

namespace {

int logFd = -1;
int exitOnTerm = 0;

using record_escape::escape;
using record_escape::unescape;
using testing_support::readFile;
using testing_support::statusField;

void record(const std::vector<std::string>& fields) {
  std::string line;
  for (const std::string& f : fields) line += (line.empty() ? "" : "\t") + escape(f);
  line += '\n';
  (void)!write(logFd, line.data(), line.size());
}

void onTerm(int) {
  static const char line[] = "term\n";
  (void)!write(logFd, line, sizeof line - 1);
  _exit(exitOnTerm);
}

std::string linkOf(const char* path) {
  char target[256];
  const ssize_t n = readlink(path, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
}

int signalNumber(const std::string& name) {
  if (name == "TERM") return SIGTERM;
  if (name == "INT") return SIGINT;
  if (name == "HUP") return SIGHUP;
  if (name == "KILL") return SIGKILL;
  if (name == "SEGV") return SIGSEGV;
  return static_cast<int>(std::strtol(name.c_str(), nullptr, 10));
}

std::string readSome(std::size_t limit) {
  std::string buffer(limit, '\0');
  ssize_t n;
  while ((n = read(0, buffer.data(), buffer.size())) < 0 && errno == EINTR) {
  }
  return buffer.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0);
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void drain() {
  int queued = 0;
  while (ioctl(1, FIONREAD, &queued) == 0 && queued > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void step(const std::string& word, const std::string& arg) {
  if (word == "out" || word == "err") {
    const std::string text = unescape(arg);
    (void)!write(word == "out" ? 1 : 2, text.data(), text.size());
  } else if (word == "drain") {
    drain();
  } else if (word == "read") {
    const std::string got = readSome(1 << 20);
    record(got.empty() ? std::vector<std::string>{"eof"} : std::vector<std::string>{"read", got});
  } else if (word == "readn") {
    const std::size_t want = std::stoul(arg);
    std::string got;
    while (got.size() < want) {
      const std::string more = readSome(want - got.size());
      if (more.empty()) break;
      got += more;
    }
    record({"read", got});
  } else if (word == "avail") {
    int queued = 0;
    std::string got;
    if (ioctl(0, FIONREAD, &queued) == 0 && queued > 0)
      got = readSome(static_cast<std::size_t>(queued));
    record({"avail", got});
  } else if (word == "close-stdin") {
    close(0);
  } else if (word == "close-out") {
    close(1);
    close(2);
  } else if (word == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg)));
  } else if (word == "exit") {
    std::exit(static_cast<int>(std::strtol(arg.c_str(), nullptr, 10)));
  } else if (word == "kill") {
    (void)raise(signalNumber(arg));
  } else if (word == "signal-parent") {
    (void)kill(getppid(), signalNumber(arg));
  } else if (word == "on-term") {
    if (arg == "ignore") {
      (void)signal(SIGTERM, SIG_IGN);
    } else {
      exitOnTerm =
          static_cast<int>(std::strtol(arg.substr(arg.find(' ') + 1).c_str(), nullptr, 10));
      (void)signal(SIGTERM, onTerm);
    }
  } else if (word == "flood") {
    const std::string block(std::size_t{64} * 1024, 'x');
    const auto blockSize = static_cast<long>(block.size());
    for (long left = std::stol(arg); left > 0; left -= blockSize) {
      writeAll(1, std::string_view(block).substr(
                      0, static_cast<std::size_t>(std::min(left, blockSize))));
    }
  } else if (word == "prompts") {
    for (long i = std::stol(arg); i > 0; --i) {
      writeAll(1, "Password:");
      drain();
    }
  } else if (word == "parent-hwm") {
    const std::string status = readFile("/proc/" + std::to_string(getppid()) + "/status");
    record({"hwm", std::to_string(std::strtol(statusField(status, "VmHWM").c_str(), nullptr, 10))});
  } else if (word == "parent-cmdline") {
    record({"cmdline", readFile("/proc/" + std::to_string(getppid()) + "/cmdline")});
  } else if (word == "parent-environ") {
    record({"environ", readFile("/proc/" + std::to_string(getppid()) + "/environ")});
  } else if (word == "environ") {
    record({"own-environ", readFile("/proc/self/environ")});
  } else if (word == "grandchild") {
    if (fork() == 0) {
      execl("/usr/bin/sleep", "sleep", arg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  logFd = open(e2e::kEnrolmentLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  const std::string status = readFile("/proc/self/status");
  record({"start", "fds=" + testing_support::openDescriptors(logFd),
          "sigign=" + statusField(status, "SigIgn"), "sigblk=" + statusField(status, "SigBlk"),
          "in=" + linkOf("/proc/self/fd/0"), "out=" + linkOf("/proc/self/fd/1"),
          "err=" + linkOf("/proc/self/fd/2"), "ld=" + testing_support::loaderVariables()});
  std::vector<std::string> args{"argv"};
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  record(args);

  std::istringstream script(readFile(e2e::kEnrolmentScript));
  std::string line;
  while (std::getline(script, line)) {
    const std::size_t space = line.find(' ');
    step(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
  }
  return 0;
}
