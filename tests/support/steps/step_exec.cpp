#include "step_exec.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>

extern char** environ;

namespace steps {
namespace {

double nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Descriptors of the runner, each closed once the child has its copy.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

Fd openOutput(const std::string& path) {
  if (path.empty()) return Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

// The input bytes in a memory file, so that a program that reads little cannot hold the
// runner up.
Fd openInput(const std::optional<std::string>& input) {
  if (!input) return Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd fd(::memfd_create("step-input", MFD_CLOEXEC));
  for (std::size_t done = 0; fd.get() >= 0 && done < input->size();) {
    const ssize_t n = ::write(fd.get(), input->data() + done, input->size() - done);
    if (n < 0 && errno != EINTR) return Fd();
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (fd.get() >= 0 && ::lseek(fd.get(), 0, SEEK_SET) != 0) return Fd();
  return fd;
}

// The runner's environment with the step's variables over it.
std::vector<std::string> environmentOf(const Step& step) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    vars[var.substr(0, var.find('='))] = var;
  }
  for (const std::string& var : step.env) vars[var.substr(0, var.find('='))] = var;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [name, var] : vars) out.push_back(std::move(var));
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// In the child: its streams, then its ids (groups first, while it may still set them).
[[noreturn]] void becomeProgram(const Step& step, int in, int out, int err,
                                std::vector<char*>& argv, std::vector<char*>& envp) {
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
  ::closefrom(3);
  if (!step.gate.empty()) {
    const int gate = ::open(step.gate.c_str(), O_RDONLY | O_CLOEXEC);
    if (gate < 0) ::_exit(127);
    (void)::close(gate);
  }
  if (step.ids) {
    const Ids& ids = *step.ids;
    if (::setgroups(ids.groups.size(), ids.groups.data()) != 0 ||
        ::setresgid(ids.gid, ids.gid, ids.gid) != 0 ||
        ::setresuid(ids.uid, ids.euid, ids.euid) != 0) {
      ::_exit(126);
    }
  }
  ::execvpe(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

struct Child {
  pid_t pid = -1;
  double startMs = 0;
};

// Starts the step's program with `in` as its standard input, or its own when `in` is -1, and
// `pipeOut` as its standard output when it feeds the next one.
Child start(const Step& step, int in, int pipeOut, std::string& failure) {
  const Fd input = in >= 0 ? Fd() : openInput(step.input);
  const Fd out = pipeOut >= 0 ? Fd() : openOutput(step.out);
  const Fd err = step.errToOut ? Fd() : openOutput(step.err);
  const int inFd = in >= 0 ? in : input.get();
  const int outFd = pipeOut >= 0 ? pipeOut : out.get();
  const int errFd = step.errToOut ? outFd : err.get();
  if (inFd < 0 || outFd < 0 || errFd < 0) {
    failure = std::string("cannot open its streams: ") + std::strerror(errno);
    return {};
  }
  std::vector<std::string> args = step.argv;
  std::vector<std::string> env = environmentOf(step);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  const double startMs = nowMs();
  const pid_t pid = ::fork();
  if (pid == 0) becomeProgram(step, inFd, outFd, errFd, argv, envp);
  if (pid < 0) failure = std::string("fork: ") + std::strerror(errno);
  return {pid, startMs};
}

void finish(const Child& child, StepResult& result) {
  int status = 0;
  rusage ru{};
  while (::wait4(child.pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      result.status = 127;
      result.failure = std::string("wait4: ") + std::strerror(errno);
      return;
    }
  }
  result.ms = nowMs() - child.startMs;
  result.rssKib = ru.ru_maxrss;
  for (const timeval& t : {ru.ru_utime, ru.ru_stime}) {
    result.cpuMs += static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const char* stateName(ExpectedFile::State state) {
  switch (state) {
    case ExpectedFile::State::absent:
      return "absent";
    case ExpectedFile::State::present:
      return "present";
    case ExpectedFile::State::nonEmpty:
      return "non-empty";
  }
  return "?";
}

bool holds(const ExpectedFile& file) {
  struct stat st {};
  const bool found = ::lstat(file.path.c_str(), &st) == 0;
  switch (file.state) {
    case ExpectedFile::State::absent:
      return !found && errno == ENOENT;
    case ExpectedFile::State::present:
      return found;
    case ExpectedFile::State::nonEmpty:
      return found && st.st_size > 0;
  }
  return false;
}

// Whether the files the step was to leave are so; the first that is not is its failure.
bool checkFiles(const Step& step, StepResult& result) {
  for (const ExpectedFile& file : step.expected) {
    if (holds(file)) continue;
    if (result.status == 0) result.status = 1;
    result.failure = file.path + " is not " + stateName(file.state);
    return false;
  }
  return true;
}

bool writePid(const std::string& path, pid_t pid) {
  const Fd fd = openOutput(path);
  const std::string line = std::to_string(pid) + "\n";
  return fd.get() >= 0 && ::write(fd.get(), line.data(), line.size()) == ssize_t(line.size());
}

bool waitForPath(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string describe(const Step& step) {
  std::string out = step.name.empty() ? "" : step.name + ":";
  for (const std::string& a : step.argv) out += " " + a;
  return out;
}

class Performer {
 public:
  explicit Performer(const Steps& steps) : steps_(steps) {}

  Performed run() {
    for (std::size_t i = 0; i < steps_.size() && done_.ok;) i = runFrom(i);
    // What no step waited for ends with the run, as in a sandbox whose first process ended.
    for (const auto& [index, child] : background_) {
      (void)::kill(child.pid, SIGKILL);
      finish(child, done_.results[index]);
    }
    background_.clear();
    return std::move(done_);
  }

 private:
  // Runs step i, with the steps its output feeds; returns the index after them.
  std::size_t runFrom(std::size_t i) {
    std::size_t last = i;
    while (steps_[last].intoNext && last + 1 < steps_.size()) ++last;
    for (std::size_t k = i; k <= last; ++k) prepare(k);
    std::vector<Child> children;
    int in = -1;
    for (std::size_t k = i; k <= last; ++k) {
      StepResult& result = done_.results[k];
      if (steps_[k].argv.empty() || !result.failure.empty()) {
        children.push_back({});
        continue;
      }
      int pipeFds[2] = {-1, -1};
      if (k < last && ::pipe2(pipeFds, O_CLOEXEC) != 0) pipeFds[0] = pipeFds[1] = -1;
      const Fd readEnd(pipeFds[0]);
      const Fd writeEnd(pipeFds[1]);
      children.push_back(start(steps_[k], in, writeEnd.get(), result.failure));
      if (children.back().pid <= 0) result.status = 127;
      if (children.back().pid > 0 && !steps_[k].pidFile.empty() &&
          !writePid(steps_[k].pidFile, children.back().pid)) {
        result.failure = "cannot write " + steps_[k].pidFile;
      }
      if (in >= 0) ::close(in);
      in = k < last ? ::dup(readEnd.get()) : -1;
    }
    if (in >= 0) ::close(in);
    for (std::size_t k = i; k <= last; ++k) {
      const Child& child = children[k - i];
      if (steps_[k].background && child.pid > 0) {
        background_[k] = child;
        continue;
      }
      end(k, child);
    }
    return last + 1;
  }

  // The waits before step k, and its result's place.
  void prepare(std::size_t k) {
    const Step& step = steps_[k];
    done_.results.resize(k + 1);
    StepResult& result = done_.results[k];
    result.name = step.name;
    std::vector<std::size_t> awaited;
    std::vector<std::size_t> stopped;
    for (const auto& [index, child] : background_) {
      if (!step.await.empty() && steps_[index].name == step.await) awaited.push_back(index);
      if (!step.stop.empty() && steps_[index].name == step.stop) stopped.push_back(index);
    }
    for (const std::size_t index : stopped) {
      const Child child = background_.at(index);
      background_.erase(index);
      (void)::kill(child.pid, SIGKILL);
      finish(child, done_.results[index]);
    }
    for (const std::size_t index : awaited) awaitIndex(index);
    if (!step.waitFor.empty() && !waitForPath(step.waitFor)) {
      result.failure = step.waitFor + " did not appear";
    }
  }

  void awaitIndex(std::size_t index) {
    const Child child = background_.at(index);
    background_.erase(index);
    end(index, child);
  }

  void end(std::size_t k, const Child& child) {
    StepResult& result = done_.results[k];
    if (child.pid > 0) {
      finish(child, result);
    } else {
      if (result.status < 0) result.status = result.failure.empty() ? 0 : 1;
    }
    const bool filesHold = checkFiles(steps_[k], result);
    if (!filesHold || (result.status != 0 && !steps_[k].mayFail)) {
      done_.ok = false;
      if (result.failure.empty()) result.failure = "status " + std::to_string(result.status);
      result.failure = describe(steps_[k]) + ": " + result.failure;
    }
  }

  const Steps& steps_;
  Performed done_;
  std::map<std::size_t, Child> background_;
};

}  // namespace

Performed perform(const Steps& steps) { return Performer(steps).run(); }

}  // namespace steps
