#include "host/confine/parse_child.h"

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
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
#include "host/base/frames.h"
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

// How the child ends: at the end of its requests, or because a step of its own failed or a
// request was not one it may take.
constexpr int kDone = 0;
constexpr int kBroken = 2;

// The kinds of the frames on the pipes: a request; the answer, or the word that there is none;
// and, once before its first answer, the steps of its confinement the kernel refused the child
// (one byte of kRefused* bits).
constexpr char kRequest = 'Q';
constexpr char kAnswer = 'A';
constexpr char kNoAnswer = 'Z';
constexpr char kConfined = 'C';
constexpr int kRefusedDumpable = 1 << 0;
constexpr int kRefusedNoNewPrivs = 1 << 1;
constexpr int kRefusedLandlock = 1 << 2;
constexpr int kRefusedFilter = 1 << 3;

// glibc's default threshold for a block of its own mapping.
constexpr int kOwnMappingFrom = 128 << 10;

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

bool setLimits(const ParseChildLimits& limits, unsigned requests, rlim_t addressSpace) {
  const rlim_t cpuSeconds = rlim_t{limits.cpuSeconds} * requests * kParseChildSlowdown;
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
#ifdef QUON_UNCONFINED
  return refused;  // the benchmarks' reference build
#endif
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

bool writeFrame(int fd, char kind, std::string_view payload) {
  if (payload.size() > kMaxFramePayload) return false;
  const FrameHeader header = frameHeader(kind, payload.size());
  return writeAll(fd, header.data(), header.size()) && writeAll(fd, payload.data(), payload.size());
}

// The next request's bytes. The child ends at the end of its requests (its pipe closed between
// two), and at a request that is no whole frame of its kind within `maxRequest`.
std::string nextRequest(int fd, std::size_t maxRequest) {
  FrameHeader header{};
  ssize_t n;
  while ((n = ::read(fd, header.data(), 1)) < 0 && errno == EINTR) {
  }
  if (n == 0) exitNow(kDone);
  if (n < 0 || !readAll(fd, header.data() + 1, header.size() - 1)) exitNow(kBroken);
  const std::size_t length = frameLength(header);
  if (header[0] != kRequest || length > maxRequest) exitNow(kBroken);
  std::string bytes(length, '\0');
  if (!readAll(fd, bytes.data(), bytes.size())) exitNow(kBroken);
  return bytes;
}

[[noreturn]] void serve(int in, int out, const ParseJob& job, std::size_t maxRequest) {
  for (;;) {
    {
      const std::optional<std::string> answer = job(nextRequest(in, maxRequest));
      if (!(answer ? writeFrame(out, kAnswer, *answer) : writeFrame(out, kNoAnswer, {}))) {
        exitNow(kBroken);
      }
    }
    // What one list took goes back to the kernel before the next is read, so that the child's
    // peak is that of its largest list, not of its lists together.
    (void)::malloc_trim(0);
  }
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
                           const ParseChildLimits& limits, unsigned requests, rlim_t addressSpace,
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
  // Every large block its own mapping, whatever the helper's allocator had learnt: a string grown
  // in place is moved by mremap, never copied with both copies resident, and a freed one goes
  // back at once, so the child's peak is the same for the same list.
  (void)::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  // Without its own ids the child would parse as root: it ends.
  if (!setLimits(limits, requests, addressSpace) || !becomeParseUser(ids)) exitNow(kBroken);
  const char refused = static_cast<char>(confine(limits));
  try {
    if (!writeFrame(kParseChildOutput, kConfined, {&refused, 1})) exitNow(kBroken);
    serve(kParseChildInput, kParseChildOutput, job, limits.maxRequest);
  } catch (...) {
    exitNow(kBroken);  // an allocation the memory limit refused
  }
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

// A running child and the helper's ends of its pipes.
struct ParseChildProcess {
  pid_t pid = -1;
  Fd toChild;
  Fd fromChild;
  Fd pidfd;
  unsigned requestsLeft = 0;
  bool greeted = false;  // its kConfined frame is read
  int refused = 0;
  bool exited = false;  // the pidfd said so

  // Killed unless it ended by itself; its exit status when it exited.
  std::optional<int> finish(bool kill) {
    toChild.reset();
    if (kill) (void)::kill(pid, SIGKILL);
    const std::optional<int> status = reap(pid);
    pid = -1;
    return status;
  }
  ~ParseChildProcess() {
    if (pid > 0) (void)finish(true);
  }
};

namespace {

// The helper's half of one request: the request out, the answer in. After the child's last
// request the helper's end of the request pipe is closed, and the exchange lasts until the
// child has exited.
class Exchange {
 public:
  enum class Outcome { answered, noAnswer, timedOut, malformed, broken };

  Exchange(ParseChildProcess& child, std::span<const std::string_view> parts, std::size_t maxAnswer,
           bool last)
      : child_(child), maxAnswer_(maxAnswer), last_(last) {
    std::size_t length = 0;
    for (const std::string_view part : parts) length += part.size();
    header_ = frameHeader(kRequest, length);
    parts_.push_back({header_.data(), header_.size()});
    for (const std::string_view part : parts) {
      if (!part.empty()) parts_.push_back({const_cast<char*>(part.data()), part.size()});
    }
  }

  [[nodiscard]] Outcome run(Clock::time_point deadline) {
    while (!finished()) {
      const int timeout = millisecondsUntil(deadline);
      if (timeout == 0) return Outcome::timedOut;
      pollfd fds[3] = {{child_.toChild && sending() ? child_.toChild.get() : -1, POLLOUT, 0},
                       {ended_ ? -1 : child_.fromChild.get(), POLLIN, 0},
                       {child_.exited ? -1 : child_.pidfd.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 3, timeout);
      if (ready < 0 && errno != EINTR) return Outcome::broken;
      if (ready <= 0) continue;
      if (fds[0].revents != 0) send();
      if (fds[1].revents != 0 && !receive()) return Outcome::malformed;
      if (fds[2].revents != 0) child_.exited = true;
      // Gone, or at least silent for good, before it answered.
      if (ended_ && !answered_) return Outcome::broken;
    }
    return answerKind_ == kAnswer ? Outcome::answered : Outcome::noAnswer;
  }

  [[nodiscard]] std::string takeAnswer() { return std::move(payload_); }

 private:
  [[nodiscard]] bool sending() const { return next_ < parts_.size(); }
  [[nodiscard]] bool finished() const { return answered_ && (!last_ || (ended_ && child_.exited)); }

  // As much of the request as the pipe takes, without a copy of it.
  void send() {
    const std::span<iovec> left(parts_.begin() + static_cast<std::ptrdiff_t>(next_), parts_.end());
    const ssize_t n = ::writev(child_.toChild.get(), left.data(), static_cast<int>(left.size()));
    if (n < 0) {
      // The child stopped reading (EPIPE): what it says, or that it is gone, decides.
      if (errno != EAGAIN && errno != EINTR) child_.toChild.reset();
      return;
    }
    consume(static_cast<std::size_t>(n));
    if (!sending() && last_) child_.toChild.reset();
  }

  void consume(std::size_t n) {
    while (n > 0 && sending()) {
      iovec& part = parts_[next_];
      const std::size_t taken = std::min(n, part.iov_len);
      part.iov_base = static_cast<char*>(part.iov_base) + taken;
      part.iov_len -= taken;
      n -= taken;
      if (part.iov_len == 0) ++next_;
    }
  }

  // Reads what the child wrote, never past the frame it is in; false when that is not the
  // frame due, is longer than it may be, or is followed by anything after the last answer.
  [[nodiscard]] bool receive() {
    char* into = nullptr;
    std::size_t room = 1;  // after the last answer: only the end may come
    std::array<char, 1> after{};
    if (answered_) {
      into = after.data();
    } else if (got_ < kFrameHeaderBytes) {
      into = incoming_.data() + got_;
      room = kFrameHeaderBytes - got_;
    } else {
      into = payload_.data() + (got_ - kFrameHeaderBytes);
      room = payload_.size() - (got_ - kFrameHeaderBytes);
    }
    const ssize_t n = ::read(child_.fromChild.get(), into, room);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) {
      ended_ = true;
      return true;
    }
    if (answered_) return false;
    got_ += static_cast<std::size_t>(n);
    if (got_ == kFrameHeaderBytes && !startFrame()) return false;
    if (got_ >= kFrameHeaderBytes && got_ - kFrameHeaderBytes == payload_.size()) endFrame();
    return true;
  }

  [[nodiscard]] bool startFrame() {
    const char kind = incoming_[0];
    const std::size_t length = frameLength(incoming_);
    const bool fits = !child_.greeted   ? kind == kConfined && length == 1
                      : kind == kAnswer ? length <= maxAnswer_
                                        : kind == kNoAnswer && length == 0;
    if (!fits) return false;
    payload_.resize(length);
    return true;
  }

  void endFrame() {
    got_ = 0;
    if (!child_.greeted) {
      child_.greeted = true;
      child_.refused = static_cast<unsigned char>(payload_[0]);
      return;
    }
    answered_ = true;
    answerKind_ = incoming_[0];
  }

  ParseChildProcess& child_;
  std::size_t maxAnswer_;
  bool last_;
  FrameHeader header_{};
  std::vector<iovec> parts_;
  std::size_t next_ = 0;  // the first part not wholly sent
  FrameHeader incoming_{};
  std::string payload_;
  std::size_t got_ = 0;  // of the frame coming in
  bool answered_ = false;
  char answerKind_ = 0;
  bool ended_ = false;
};

// The child, made with its pipes; nothing and errno when it cannot be.
std::unique_ptr<ParseChildProcess> startChild(const ParseJob& job, const ParseChildLimits& limits,
                                              unsigned requests, int& error) {
  std::optional<Pipe> toChild = makePipe();
  std::optional<Pipe> fromChild = makePipe();
  if (!toChild || !fromChild) {
    error = errno;
    return nullptr;
  }
  const rlim_t inUse = addressSpaceInUse();
  const rlim_t addressSpace = inUse == 0 ? 0 : inUse + limits.memory;
  const AccountIds ids = parseChildIds();
  // The child inherits every page the helper holds: what the helper has freed goes back first.
  (void)::malloc_trim(0);
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = errno;
    return nullptr;
  }
  if (pid == 0) runChild(toChild->read, fromChild->write, job, limits, requests, addressSpace, ids);
  auto child = std::make_unique<ParseChildProcess>();
  child->pid = pid;
  child->toChild = std::move(toChild->write);
  child->fromChild = std::move(fromChild->read);
  child->pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
  child->requestsLeft = requests;
  if (!child->pidfd || !setNonBlocking(child->toChild) || !setNonBlocking(child->fromChild)) {
    error = child->pidfd ? errno : ECHILD;
    return nullptr;  // the child is killed and reaped
  }
  return child;
}

}  // namespace

// How one child answered one request: with its answer, its word that it has none, or a
// failure of any other kind (a signal, a limit, an exchange broken off, an answer malformed or
// too long, no child at all).
struct ParseChildSession::Attempt {
  enum class End { answered, unreadable, failed } end = End::failed;
  std::string answer;
  int refused = 0;
  int error = 0;  // for a failure, errno's name for its cause
};

ParseChildSession::ParseChildSession(ParseJob job, ParseChildLimits limits,
                                     unsigned requestsPerChild)
    : job_(std::move(job)), limits_(std::move(limits)), requestsPerChild_(requestsPerChild) {}

ParseChildSession::~ParseChildSession() { end(); }

bool ParseChildSession::start() {
  int error = 0;
  if (!child_) child_ = startChild(job_, limits_, requestsPerChild_, error);
  return child_ != nullptr;
}

void ParseChildSession::end() {
  if (!child_) return;
  // A child between requests ends at once when its request pipe closes; one that does not is
  // killed.
  child_->toChild.reset();
  pollfd exited{child_->pidfd.get(), POLLIN, 0};
  const bool ended = child_->exited || ::poll(&exited, 1, 1000) == 1;
  (void)child_->finish(!ended);
  child_.reset();
}

ParseChildSession::Attempt ParseChildSession::attempt(std::span<const std::string_view> parts,
                                                      std::size_t maxAnswer) {
  Attempt out;
  if (!child_) child_ = startChild(job_, limits_, requestsPerChild_, out.error);
  if (!child_) return out;
  const bool last = --child_->requestsLeft == 0;
  const QuietPipe quiet;
  Exchange exchange(*child_, parts, maxAnswer, last);
  const Exchange::Outcome outcome = exchange.run(Clock::now() + limits_.wall * kParseChildSlowdown);
  out.refused = child_->refused;
  const bool answered = outcome == Exchange::Outcome::answered;
  const bool spoke = answered || outcome == Exchange::Outcome::noAnswer;
  if (spoke && !last) {
    out.end = answered ? Attempt::End::answered : Attempt::End::unreadable;
    if (answered) out.answer = exchange.takeAnswer();
    return out;
  }
  // Its last request answered, or a child that failed, which is ended here.
  const std::optional<int> status = child_->finish(!spoke);
  child_.reset();
  if (spoke && status == kDone) {
    out.end = answered ? Attempt::End::answered : Attempt::End::unreadable;
    if (answered) out.answer = exchange.takeAnswer();
    return out;
  }
  out.error = outcome == Exchange::Outcome::timedOut    ? ETIMEDOUT
              : outcome == Exchange::Outcome::malformed ? EPROTO
                                                        : ECHILD;
  return out;
}

ParseChildResult ParseChildSession::ask(std::span<const std::string_view> parts,
                                        std::size_t maxAnswer) {
  std::size_t length = 0;
  for (const std::string_view part : parts) length += part.size();
  ParseChildResult result;
  if (length > limits_.maxRequest || length > kMaxFramePayload) {
    result.failed = true;
    result.error = EMSGSIZE;
    return result;
  }
  Attempt run = attempt(parts, maxAnswer);
  // A child that was killed or ran over a limit may have met a hostile process or a passing
  // shortage rather than a hostile list: a new child tries once more.
  if (run.end == Attempt::End::failed) run = attempt(parts, maxAnswer);
  if (run.end == Attempt::End::answered) result.answer = std::move(run.answer);
  result.failed = run.end == Attempt::End::failed;
  result.error = run.error;
  result.refused = refusedSteps(run.refused);
  return result;
}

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
  ParseChildSession once(job, limits, 1);
  const std::string_view parts[] = {input};
  return once.ask(parts, limits.maxAnswer);
}

}  // namespace host
