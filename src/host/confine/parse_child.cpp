#include "host/confine/parse_child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "host/base/fd.h"
#include "host/confine/compiled_filters.h"
#include "host/confine/landlock.h"
#include "host/fs/files.h"

namespace host {

// The sanitizers make a parse several times slower: the same work gets the same limits.
#ifdef QUON_SANITIZED
const unsigned kParseChildSlowdown = 6;
#else
const unsigned kParseChildSlowdown = 1;
#endif
namespace {

using Clock = std::chrono::steady_clock;

// How the child ends: with an answer, with none, or because a step of its own failed; in the
// exit status's low bits, the steps of its confinement the kernel refused above them.
constexpr int kAnswered = 0;
constexpr int kNoAnswer = 1;
constexpr int kBroken = 2;
constexpr int kEndBits = 0x3;
constexpr int kRefusedDumpable = 1 << 2;
constexpr int kRefusedNoNewPrivs = 1 << 3;
constexpr int kRefusedLandlock = 1 << 4;
constexpr int kRefusedFilter = 1 << 5;

// Both directions carry a length (8 bytes, little-endian) and then that many bytes.
constexpr std::size_t kLengthBytes = 8;

std::array<char, kLengthBytes> encodeLength(uint64_t n) {
  std::array<char, kLengthBytes> out{};
  for (std::size_t i = 0; i < kLengthBytes; ++i) out[i] = static_cast<char>(n >> (8 * i));
  return out;
}

uint64_t decodeLength(const std::array<char, kLengthBytes>& in) {
  uint64_t n = 0;
  for (std::size_t i = 0; i < kLengthBytes; ++i) {
    n |= uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
  }
  return n;
}

// --- The child. ---

// exit_group itself: no atexit handler, no stdio flush and no sanitizer hook of the helper's
// may run in the child.
[[noreturn]] void exitNow(int status) {
  for (;;) (void)::syscall(SYS_exit_group, status);
}

void blockAllSignals() {
  sigset_t all;
  sigfillset(&all);
  (void)::sigprocmask(SIG_SETMASK, &all, nullptr);
}

void closeRange(unsigned first, unsigned last) {
  if (first > last || ::syscall(SYS_close_range, first, last, 0U) == 0) return;
  const long openMax = ::sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < openMax && fd <= long{last}; ++fd) (void)::close(static_cast<int>(fd));
}

// Closes every descriptor but those in `keep` (ascending).
template <std::size_t N>
void closeAllBut(const std::array<int, N>& keep) {
  unsigned next = 0;
  for (const int fd : keep) {
    if (fd > 0) closeRange(next, static_cast<unsigned>(fd) - 1);
    next = static_cast<unsigned>(fd) + 1;
  }
  closeRange(next, ~0U);
}

// A limit at `value`, or at the hard limit the caller left where that is lower: an
// unprivileged process cannot raise it.
bool limit(int resource, rlim_t value) {
  rlimit current{};
  if (::getrlimit(resource, &current) != 0) return false;
  const rlim_t capped = std::min(value, current.rlim_max);
  const rlimit wanted{capped, capped};
  return ::setrlimit(resource, &wanted) == 0;
}

bool setLimits(const ParseChildLimits& limits, rlim_t addressSpace) {
  const rlim_t cpuSeconds = rlim_t{limits.cpuSeconds} * kParseChildSlowdown;
  if (!limit(RLIMIT_CORE, 0) || !limit(RLIMIT_CPU, cpuSeconds)) return false;
  return addressSpace == 0 || limit(RLIMIT_AS, addressSpace);
}

// Root gives up every id and group; a helper that is not root has nothing to give up.
bool becomeParseUser(const AccountIds& ids) {
  if (::geteuid() != 0) return true;
  return ::setgroups(0, nullptr) == 0 && ::setresgid(ids.gid, ids.gid, ids.gid) == 0 &&
         ::setresuid(ids.uid, ids.uid, ids.uid) == 0;
}

// A Landlock domain that handles every right and gives none back: no file, no TCP, no signal
// out of the domain. Its descriptor is closed again before the filter forbids closing.
bool withoutAnyAccess() {
  LandlockRuleset nothing;
  return nothing.restrictSelf() != Restriction::failed;
}

// The child's own list, compiled with the helper: it names kParseChildInput and
// kParseChildOutput, where the child has moved its pipe ends.
bool loadChildFilter(const ParseChildLimits& limits) {
  return limits.filter ? loadBpf(*limits.filter) : loadFilter(FilterId::parseChild);
}

// Each step the kernel allows, and the refused ones as kRefused* bits. A refusal (a container's
// policy that forbids Landlock or seccomp, say) leaves the child with its own ids, no groups
// and whatever else held: it still parses, since refusing confinement must not cost a list.
int confine(const ParseChildLimits& limits) {
  int refused = 0;
  // The id change made the process dumpable again where the system lets set-user-id programs
  // dump; nobody else's process may trace or read this one.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) refused |= kRefusedDumpable;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) refused |= kRefusedNoNewPrivs;
  if (!withoutAnyAccess()) refused |= kRefusedLandlock;
  if (!loadChildFilter(limits)) refused |= kRefusedFilter;
  return refused;
}

bool readAll(int fd, char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Through writev, as the root side writes to the child: a pipe's write must never be taken
// for a file's by whoever traces the file writes (the tests inject faults into write).
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const iovec part{const_cast<char*>(data), size};
    const ssize_t n = ::writev(fd, &part, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> receive(int fd) {
  std::array<char, kLengthBytes> length{};
  if (!readAll(fd, length.data(), length.size())) return std::nullopt;
  std::string bytes(decodeLength(length), '\0');
  if (!readAll(fd, bytes.data(), bytes.size())) return std::nullopt;
  return bytes;
}

// Moves the pipe ends to the numbers the child's filter names. Both are first copied above them,
// so that neither is overwritten by the other's move.
bool movePipeEnds(const Fd& in, const Fd& out) {
  constexpr int kAbove = kParseChildOutput + 1;
  const int inCopy = ::fcntl(in.get(), F_DUPFD, kAbove);
  const int outCopy = ::fcntl(out.get(), F_DUPFD, kAbove);
  return inCopy >= 0 && outCopy >= 0 && ::dup2(inCopy, kParseChildInput) == kParseChildInput &&
         ::dup2(outCopy, kParseChildOutput) == kParseChildOutput;
}

[[noreturn]] void runChild(const Fd& in, const Fd& out, const ParseJob& job,
                           const ParseChildLimits& limits, rlim_t addressSpace,
                           const AccountIds& ids) {
  blockAllSignals();
  if (!movePipeEnds(in, out)) exitNow(kBroken);
  static_assert(kParseChildInput == 3 && kParseChildOutput == 4);
#ifdef QUON_SANITIZED
  // The sanitizers' reports go to standard error.
  closeAllBut(std::array{2, kParseChildInput, kParseChildOutput});
#else
  closeAllBut(std::array{kParseChildInput, kParseChildOutput});
#endif
  // Without its own ids the child would parse as root: it ends.
  if (!setLimits(limits, addressSpace) || !becomeParseUser(ids)) exitNow(kBroken);
  const int refused = confine(limits);
  try {
    std::optional<std::string> bytes = receive(kParseChildInput);
    if (!bytes) exitNow(kBroken | refused);
    const std::optional<std::string> answer = job(std::move(*bytes));
    if (!answer) exitNow(kNoAnswer | refused);
    const std::array<char, kLengthBytes> length = encodeLength(answer->size());
    if (!writeAll(kParseChildOutput, length.data(), length.size()) ||
        !writeAll(kParseChildOutput, answer->data(), answer->size())) {
      exitNow(kBroken | refused);
    }
  } catch (...) {
    exitNow(kBroken | refused);  // an allocation the memory limit refused
  }
  exitNow(kAnswered | refused);
}

// --- The helper's side. ---

// The address space the helper has mapped, which the child inherits; 0 when unknown.
rlim_t addressSpaceInUse() {
#ifdef QUON_SANITIZED
  return 0;  // the sanitizers reserve terabytes of shadow memory
#else
  const std::optional<std::string> statm = readFile("/proc/self/statm", 4096);
  if (!statm) return 0;
  const long pages = std::strtol(statm->c_str(), nullptr, 10);
  return pages > 0 ? static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) : 0;
#endif
}

// SIGPIPE blocked while the helper writes to a child that may be gone, and taken back out
// when it arrived meanwhile: the write fails with EPIPE instead of ending a caller that left
// SIGPIPE at its default.
class QuietPipe {
 public:
  QuietPipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    (void)::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    sigset_t pending;
    wasPending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  QuietPipe(const QuietPipe&) = delete;
  QuietPipe& operator=(const QuietPipe&) = delete;
  ~QuietPipe() {
    sigset_t pending;
    if (!wasPending_ && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      (void)::sigtimedwait(&pipe_, nullptr, &now);
    }
    (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
  bool wasPending_ = false;
};

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// The helper's half of the talk: the input out, the answer in, until the child has exited.
class Exchange {
 public:
  // `input` stays the caller's, and must outlive the exchange: a second child may need it.
  Exchange(Fd toChild, Fd fromChild, Fd pidfd, std::string_view input, std::size_t maxAnswer)
      : toChild_(std::move(toChild)),
        fromChild_(std::move(fromChild)),
        pidfd_(std::move(pidfd)),
        input_(input),
        header_(encodeLength(input_.size())),
        maxAnswer_(maxAnswer) {}

  // The answer, when the child said all of it and exited before `deadline`.
  [[nodiscard]] bool run(Clock::time_point deadline) {
    while (!(answerEnded_ && exited_)) {
      const int timeout = millisecondsUntil(deadline);
      if (timeout == 0) return false;
      pollfd fds[3] = {{toChild_ ? toChild_.get() : -1, POLLOUT, 0},
                       {answerEnded_ ? -1 : fromChild_.get(), POLLIN, 0},
                       {exited_ ? -1 : pidfd_.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 3, timeout);
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
      if (fds[0].revents != 0) send();
      if (fds[1].revents != 0 && !receive()) return false;
      if (fds[2].revents != 0) exited_ = true;
    }
    return complete();
  }

  [[nodiscard]] std::string takeAnswer() { return std::move(answer_); }

 private:
  // The length and the bytes go out together, without a copy of the bytes behind the length.
  void send() {
    const std::size_t total = header_.size() + input_.size();
    const std::size_t inHeader = std::min(sent_, header_.size());
    const std::size_t inInput = sent_ - inHeader;
    iovec parts[2] = {{header_.data() + inHeader, header_.size() - inHeader},
                      {const_cast<char*>(input_.data()) + inInput, input_.size() - inInput}};
    const ssize_t n = ::writev(toChild_.get(), parts, 2);
    if (n > 0) sent_ += static_cast<std::size_t>(n);
    // All sent, or the child stopped reading (EPIPE): it decides what follows.
    if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent_ == total) toChild_.reset();
  }

  // Reads what the child wrote; false when it says more than the limit allows.
  [[nodiscard]] bool receive() {
    char* into = nullptr;
    std::size_t room = 0;
    if (got_ < kLengthBytes) {
      into = length_.data() + got_;
      room = kLengthBytes - got_;
    } else {
      into = answer_.data() + (got_ - kLengthBytes);
      room = answer_.size() - (got_ - kLengthBytes);
    }
    const ssize_t n = ::read(fromChild_.get(), into, std::max<std::size_t>(room, 1));
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) {
      answerEnded_ = true;
      return true;
    }
    if (static_cast<std::size_t>(n) > room) return false;  // bytes past the answer
    got_ += static_cast<std::size_t>(n);
    if (got_ == kLengthBytes) {
      const uint64_t length = decodeLength(length_);
      if (length > maxAnswer_) return false;
      answer_.resize(length);
    }
    return true;
  }

  [[nodiscard]] bool complete() const {
    return got_ >= kLengthBytes && got_ - kLengthBytes == answer_.size();
  }

  Fd toChild_;
  Fd fromChild_;
  Fd pidfd_;
  std::string_view input_;
  std::array<char, kLengthBytes> header_;
  std::size_t sent_ = 0;
  std::size_t maxAnswer_;
  std::array<char, kLengthBytes> length_{};
  std::string answer_;
  std::size_t got_ = 0;
  bool answerEnded_ = false;
  bool exited_ = false;
};

struct Pipe {
  Fd read;
  Fd write;
};

std::optional<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

bool setNonBlocking(const Fd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  return flags >= 0 && ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

// The child's exit status when it exited by itself.
std::optional<int> reap(pid_t pid) {
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (reaped != pid || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

// How one child ended: its answer, its word that it has none, or a failure of any other kind (a
// signal, a limit, an exchange broken off, an answer malformed or too long, no child at all).
enum class ChildEnd { answered, unreadable, failed };

struct ChildRun {
  ChildEnd end = ChildEnd::failed;
  std::string answer;
  int refused = 0;  // kRefused* bits, as the child reported them
  int error = 0;    // for a failure, errno's name for its cause
};

ChildRun failedWith(int error) { return {ChildEnd::failed, {}, 0, error}; }

ChildRun runOneChild(std::string_view input, const ParseJob& job, const ParseChildLimits& limits,
                     const AccountIds& ids) {
  std::optional<Pipe> toChild = makePipe();
  std::optional<Pipe> fromChild = makePipe();
  if (!toChild || !fromChild) return failedWith(errno);
  const rlim_t inUse = addressSpaceInUse();
  const rlim_t addressSpace = inUse == 0 ? 0 : inUse + limits.memory;
  const QuietPipe quiet;
  const Clock::time_point deadline = Clock::now() + limits.wall * kParseChildSlowdown;
  const pid_t pid = ::fork();
  if (pid < 0) return failedWith(errno);
  if (pid == 0) runChild(toChild->read, fromChild->write, job, limits, addressSpace, ids);
  toChild->read.reset();
  fromChild->write.reset();
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
  const bool ready = pidfd && setNonBlocking(toChild->write) && setNonBlocking(fromChild->read);
  Exchange exchange(std::move(toChild->write), std::move(fromChild->read), std::move(pidfd), input,
                    limits.maxAnswer);
  const bool answered = ready && exchange.run(deadline);
  // Out of time, or an answer malformed or too long: the child is ended here.
  const int cut = Clock::now() >= deadline ? ETIMEDOUT : EPROTO;
  if (!answered) (void)::kill(pid, SIGKILL);
  const std::optional<int> status = reap(pid);
  // Ended by a signal (a limit, a call outside its list, someone else's kill) or broken off.
  if (!status) return failedWith(answered ? ECHILD : cut);
  const int end = *status & kEndBits;
  const int refused = *status & ~kEndBits;
  if (end == kNoAnswer) return {ChildEnd::unreadable, {}, refused};
  if (end != kAnswered) return {ChildEnd::failed, {}, refused, ECHILD};
  if (!answered) return {ChildEnd::failed, {}, refused, cut};
  return {ChildEnd::answered, exchange.takeAnswer(), refused};
}

std::string refusedSteps(int refused) {
  std::string out;
  for (const auto& [bit, name] :
       {std::pair{kRefusedDumpable, "PR_SET_DUMPABLE"},
        std::pair{kRefusedNoNewPrivs, "PR_SET_NO_NEW_PRIVS"},
        std::pair{kRefusedLandlock, "Landlock"}, std::pair{kRefusedFilter, "seccomp"}}) {
    if ((refused & bit) != 0) out += (out.empty() ? "" : ", ") + std::string(name);
  }
  return out;
}

}  // namespace

std::optional<AccountIds> parseChildAccount() {
  const std::optional<AccountIds> ids = findPasswdAccount(kPasswdFile, kParseChildUser);
  // Root's ids would give the child everything it must not have.
  if (!ids || ids->uid == 0 || ids->gid == 0) return std::nullopt;
  return ids;
}

AccountIds parseChildIds() {
  static const AccountIds ids =
      parseChildAccount().value_or(AccountIds{kParseChildFallbackId, kParseChildFallbackId});
  return ids;
}

ParseChildResult runParseChild(const std::string& input, const ParseJob& job,
                               const ParseChildLimits& limits) {
  const AccountIds ids = parseChildIds();
  ChildRun run = runOneChild(input, job, limits, ids);
  // A child that was killed or ran over a limit may have met a hostile process or a passing
  // shortage rather than a hostile list: a new child tries once more.
  if (run.end == ChildEnd::failed) run = runOneChild(input, job, limits, ids);
  ParseChildResult result;
  if (run.end == ChildEnd::answered) result.answer = std::move(run.answer);
  result.failed = run.end == ChildEnd::failed;
  result.error = run.error;
  result.refused = refusedSteps(run.refused);
  return result;
}

}  // namespace host
