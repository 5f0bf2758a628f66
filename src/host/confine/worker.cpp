#include "host/confine/worker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/base/fd.h"
#include "host/confine/command_confinement.h"
#include "host/fs/folder_syncs.h"
#include "host/log/log.h"
#include "host/proc/identity.h"
#include "host/proc/kernel.h"
#include "host/proc/process.h"

namespace host {
namespace {

// The worker's last word: its work is done and durable. Any other byte is a step's index.
constexpr unsigned char kDone = 0xff;

struct Pipe {
  Fd read;
  Fd write;
};

std::optional<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::optional<unsigned char> readByte(const Fd& fd) {
  unsigned char byte = 0;
  ssize_t n;
  while ((n = ::read(fd.get(), &byte, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) return std::nullopt;
  return byte;
}

// Through writev, as the parse child talks: a tracer that injects faults into the writes of
// files must never take a message for one.
bool writeByte(const Fd& fd, unsigned char byte) {
  iovec part{&byte, 1};
  ssize_t n;
  while ((n = ::writev(fd.get(), &part, 1)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

void start(const ToolStep& step) {
  if (step.pauseSeconds > 0) sleepSeconds(step.pauseSeconds);
  std::vector<std::string> args;
  for (const char* arg : step.args) {
    if (arg != nullptr) args.emplace_back(arg);
  }
  (void)spawnChild(step.program, args);
}

// --- The worker. ---

[[noreturn]] void exitNow(int status) {
  for (;;) (void)::syscall(SYS_exit_group, status);
}

// What the worker would look up in files it is then kept from (root's and wheel's ids) is
// looked up first.
void confineWorker(const PathRights& rights) {
  (void)rootUid();
  (void)wheelGid();
  confineInProcess(rights, FilterId::serverWorker);
}

class WorkerSteps final : public SplitSteps {
 public:
  WorkerSteps(const Fd& toParent, const Fd& fromParent)
      : toParent_(toParent), fromParent_(fromParent) {}

  // The parent answers once the tool has started; without an answer there is no parent to
  // keep the order, and the worker changes nothing more.
  void tool(std::size_t index) override {
    if (!writeByte(toParent_, static_cast<unsigned char>(index)) || !readByte(fromParent_))
      exitNow(1);
  }
  void change(WithoutWorker, const std::function<void()>& make) override { make(); }

 private:
  const Fd& toParent_;
  const Fd& fromParent_;
};

[[noreturn]] void runWorker(const PathRights& rights, const Fd& toParent, const Fd& fromParent,
                            const std::function<void(SplitSteps&)>& body) {
  confineWorker(rights);
  try {
    WorkerSteps steps(toParent, fromParent);
    body(steps);
  } catch (...) {
    exitNow(1);  // an allocation that failed: the parent carries on without this worker
  }
  // Its changes are durable before the parent may end: the front-end reads them next.
  flushFolderSyncs();
  exitNow(writeByte(toParent, kDone) ? 0 : 1);
}

// --- The parent. ---

// The body again, once the worker is gone: the tools it had not asked for yet, in order.
class ParentSteps final : public SplitSteps {
 public:
  ParentSteps(std::span<const ToolStep> tools, std::vector<bool> taken)
      : tools_(tools), taken_(std::move(taken)) {}

  void tool(std::size_t index) override {
    if (index >= tools_.size() || taken_[index]) return;
    start(tools_[index]);
    taken_[index] = true;
  }
  void change(WithoutWorker without, const std::function<void()>& make) override {
    if (without == WithoutWorker::inParent) make();
  }

 private:
  std::span<const ToolStep> tools_;
  std::vector<bool> taken_;
};

// Takes the steps the worker asks for while they come in the table's order; true once the
// worker said it is done.
bool serve(const Fd& fromWorker, const Fd& toWorker, std::span<const ToolStep> tools,
           std::vector<bool>& taken) {
  std::size_t next = 0;
  for (;;) {
    const std::optional<unsigned char> code = readByte(fromWorker);
    if (!code) return false;
    if (*code == kDone) return true;
    if (*code < next || *code >= tools.size()) return false;
    start(tools[*code]);
    taken[*code] = true;
    next = *code + std::size_t{1};
    // A worker gone meanwhile is found at the next read.
    (void)writeByte(toWorker, 0);
  }
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The worker's pid once it runs, its pipes' parent ends in `fromWorker` and `toWorker`.
std::optional<pid_t> forkWorker(const PathRights& rights,
                                const std::function<void(SplitSteps&)>& body, Fd& fromWorker,
                                Fd& toWorker) {
  std::optional<Pipe> up = makePipe();
  std::optional<Pipe> down = makePipe();
  if (!up || !down) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    up->read.reset();
    down->write.reset();
    runWorker(rights, up->write, down->read, body);
  }
  fromWorker = std::move(up->read);
  toWorker = std::move(down->write);
  return pid;
}

// The benchmarks' reference build: the body runs here, as one process, with no worker.
class InProcessSteps final : public SplitSteps {
 public:
  explicit InProcessSteps(std::span<const ToolStep> tools) : tools_(tools) {}
  void tool(std::size_t index) override { start(tools_[index]); }
  void change(WithoutWorker, const std::function<void()>& make) override { make(); }

 private:
  std::span<const ToolStep> tools_;
};

}  // namespace

void runSplit(const PathRights& rights, std::span<const ToolStep> tools,
              const std::function<void(SplitSteps&)>& body) {
#ifdef QUON_UNCONFINED
  InProcessSteps inProcess(tools);
  body(inProcess);
  (void)rights;
  return;
#endif
  std::vector<bool> taken(tools.size(), false);
  Fd fromWorker;
  Fd toWorker;
  const std::optional<pid_t> worker = forkWorker(rights, body, fromWorker, toWorker);
  if (!worker) logFailure("making the confined worker; the lists are left as they are", errno);
  bool done = false;
  if (worker) {
    done = serve(fromWorker, toWorker, tools, taken);
    // One that asked out of order, or broke off, is not let go on beside the fallback.
    if (!done) (void)::kill(*worker, SIGKILL);
    reap(*worker);
    if (!done)
      logFailure("the confined worker ended early; the lists are left as they are", ECHILD);
  }
  if (done) return;
  ParentSteps steps(tools, std::move(taken));
  body(steps);
}

}  // namespace host
