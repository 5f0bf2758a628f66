#include "host/proc/piped_child.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "host/base/secret.h"
#include "host/proc/process.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunkSize = std::size_t{64} * 1024;
constexpr std::size_t kMaxUnsent = std::size_t{1024} * 1024;

// Storage that is wiped before it is given back, also when a vector grows and moves.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  explicit WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    wipeBytes(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

bool setNonBlocking(const Fd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  return flags >= 0 && ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

int millisecondsUntil(Clock::time_point deadline, Clock::time_point now) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// How a child is made to end: SIGTERM at the deadline, or at once when the helper is asked to
// stop; SIGKILL once the grace has passed after that.
class Ending {
 public:
  Ending(Clock::time_point deadline, Clock::duration grace) : deadline_(deadline), grace_(grace) {}

  [[nodiscard]] bool told() const { return told_; }
  [[nodiscard]] bool due(Clock::time_point now) const { return !killed_ && now >= deadline_; }
  [[nodiscard]] int timeout(Clock::time_point now) const {
    return killed_ ? -1 : millisecondsUntil(deadline_, now);
  }
  // The signal that the next step sends.
  [[nodiscard]] int advance(Clock::time_point now) {
    if (!told_) {
      told_ = true;
      deadline_ = now + grace_;
      return SIGTERM;
    }
    killed_ = true;
    return SIGKILL;
  }

 private:
  Clock::time_point deadline_;
  Clock::duration grace_;
  bool told_ = false;
  bool killed_ = false;
};

}  // namespace

// SIGTERM, SIGINT and SIGHUP, blocked and read through a descriptor while it lives.
class PipedChild::StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set_, sig);
    // A blocked signal is queued even where the caller left it ignored.
    (void)pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    fd_.reset(::signalfd(-1, &set_, SFD_NONBLOCK | SFD_CLOEXEC));
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals() { (void)pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

  [[nodiscard]] bool valid() const { return fd_.valid(); }
  [[nodiscard]] int fd() const { return fd_.get(); }
  // Whether any of them arrived since the last call; takes them all.
  [[nodiscard]] bool arrived() const {
    signalfd_siginfo info{};
    bool any = false;
    while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) any = true;
    return any;
  }

 private:
  sigset_t set_{};
  sigset_t previous_{};
  Fd fd_;
};

struct PipedChild::Input {
  std::vector<char, WipingAllocator<char>> bytes;
  std::size_t sent = 0;
  bool closed = false;  // the child closed its end: nothing can reach it any more

  [[nodiscard]] std::size_t unsent() const { return bytes.size() - sent; }
  void clear() {
    wipeBytes(bytes.data(), bytes.size());
    bytes.clear();
    sent = 0;
  }
};

PipedChild::PipedChild()
    : pending_(std::make_unique<Input>()),
      chunk_(std::make_unique_for_overwrite<char[]>(kChunkSize)) {}

PipedChild::~PipedChild() {
  // A child nobody waited for does not outlive its handle.
  if (pid_ > 0) {
    (void)::kill(pid_, SIGKILL);
    (void)reap();
  }
  pending_->clear();
  stop_.reset();
}

bool PipedChild::launch(const Fd& program, const std::string& name,
                        const std::vector<std::string>& args) {
  if (pid_ > 0) return false;
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  const Fd childIn(in[0]);
  input_.reset(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  output_.reset(out[0]);
  const Fd childOut(out[1]);
  // Only the helper's ends: the child's stay blocking, as a program expects.
  if (!setNonBlocking(input_) || !setNonBlocking(output_)) return false;
  auto stop = std::make_unique<StopSignals>();
  if (!stop->valid()) return false;

  const std::optional<pid_t> pid =
      spawnChildAt(program.get(), name, args, {childIn.get(), childOut.get(), childOut.get()});
  if (!pid) return false;
  pid_ = *pid;
  started_ = Clock::now();
  stop_ = std::move(stop);
  pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (!pidfd_) {
    (void)::kill(pid_, SIGKILL);
    (void)reap();
    stop_.reset();
    return false;
  }
  return true;
}

void PipedChild::write(std::string_view bytes) {
  Input& in = *pending_;
  if (!input_ || in.closed || in.unsent() + bytes.size() > kMaxUnsent) return;
  in.bytes.insert(in.bytes.end(), bytes.begin(), bytes.end());
  flushInput();
}

void PipedChild::flushInput() {
  Input& in = *pending_;
  while (in.unsent() > 0) {
    const ssize_t n = ::write(input_.get(), in.bytes.data() + in.sent, in.unsent());
    if (n > 0) {
      in.sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else if (n == 0 || errno != EINTR) {
      in.closed = true;  // EPIPE (SIGPIPE is ignored): the rest can never be delivered
      break;
    }
  }
  in.clear();
}

bool PipedChild::handOver(std::string_view chunk, const ChunkHandler& onChunk) {
  if (!readArmed_) return false;
  readArmed_ = false;
  onChunk(chunk);
  return true;
}

void PipedChild::attachInput(Fd input) {
  input_ = std::move(input);
  if (input_ && !setNonBlocking(input_)) input_.reset();
}

void PipedChild::readChunk(const ChunkHandler& onChunk) {
  const ssize_t n = ::read(output_.get(), chunk_.get(), kChunkSize);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // A read error ends the output as its end of file would.
  (void)handOver(
      n > 0 ? std::string_view(chunk_.get(), static_cast<std::size_t>(n)) : std::string_view(),
      onChunk);
}

void PipedChild::signalChild(int sig) const {
  (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0U);
}

std::optional<int> PipedChild::reap() {
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (reaped < 0 || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

bool PipedChild::serve(const ChunkHandler& onChunk, WaitLimits limits) {
  Ending ending(started_ + limits.total, limits.grace);
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (ending.due(now)) {
      signalChild(ending.advance(now));
      continue;
    }
    // Once the child is told to end, its output is no longer handled and nothing is sent.
    const bool talking = !ending.told();
    pollfd fds[4] = {{pidfd_.get(), POLLIN, 0},
                     {stop_->fd(), POLLIN, 0},
                     {readArmed_ && talking ? output_.get() : -1, POLLIN, 0},
                     {pending_->unsent() > 0 && talking ? input_.get() : -1, POLLOUT, 0}};
    const int ready = ::poll(fds, 4, ending.timeout(now));
    if (ready < 0 && errno != EINTR) {
      signalChild(SIGKILL);
      return true;
    }
    if (ready <= 0) continue;
    if (fds[0].revents != 0) return ending.told();  // exited: nothing more is handled
    if (fds[1].revents != 0 && stop_->arrived() && talking) {
      signalChild(ending.advance(Clock::now()));  // the grace counts from the signal
    }
    if (fds[2].revents != 0) readChunk(onChunk);
    if (fds[3].revents != 0) flushInput();
  }
}

std::optional<int> PipedChild::waitUntilExit(const ChunkHandler& onChunk, WaitLimits limits) {
  if (pid_ <= 0 || !pidfd_) return std::nullopt;
  bool toldToEnd = serve(onChunk, limits);
  // A signal that came together with the exit still counts.
  if (stop_->arrived()) toldToEnd = true;
  const std::optional<int> status = reap();
  pidfd_.reset();
  stop_.reset();
  return toldToEnd ? std::nullopt : status;
}

}  // namespace host
