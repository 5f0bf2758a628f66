// The unprivileged child that parses what the helper reads: bytes whose author may be anyone
// who could write the file, handed to parsers written in C. The child is a fork (no exec) of
// the helper, made once the libraries and converters it needs are loaded; it gets the bytes on
// one pipe and answers on another, request after request, and may do nothing else.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/confine/compiled_filters.h"
#include "host/proc/accounts.h"

namespace host {

// What the child makes of the bytes: its answer, or nothing when they are no list it can read.
// It runs confined (see ParseChildSession) and may only compute, allocate and return.
using ParseJob = std::function<std::optional<std::string>(std::string bytes)>;

// The package's system user for the child, its own so that no other program's process (of
// "nobody", say) may signal the child, trace it or change its limits.
inline constexpr const char* kParseChildUser = "_quonparse";
inline constexpr const char* kPasswdFile = "/etc/passwd";
// The ids where that user is missing, as in a copy installed from source ("nobody" on Debian).
inline constexpr Uid kParseChildFallbackId = 65534;

// kParseChildUser's uid and primary gid in kPasswdFile alone (no NSS), when it is there with
// ids other than root's.
[[nodiscard]] std::optional<AccountIds> parseChildAccount();
// The ids the child runs as when the helper is root: those, or kParseChildFallbackId. Looked up
// once a process.
[[nodiscard]] AccountIds parseChildIds();

// 1, or more in the sanitizer build, whose code runs several times slower.
extern const unsigned kParseChildSlowdown;

struct ParseChildLimits {
  std::size_t maxAnswer;  // a longer answer counts as none
  // A longer request is never sent, and ends a child that is sent one.
  std::size_t maxRequest = std::size_t{32} << 20;
  // For each request.
  std::chrono::milliseconds wall = std::chrono::seconds(10);
  unsigned cpuSeconds = 10;
  // Address space the child may map beyond what it inherits from the helper.
  std::size_t memory = std::size_t{512} << 20;
  // A filter in place of the child's own (FilterId::parseChild). Only tests widen it, to look
  // inside the child.
  std::optional<std::vector<BpfInstruction>> filter = std::nullopt;
};

// How a parse ended. No answer: the child said the bytes are no list it can read, or it failed
// twice (see ParseChildSession::ask).
struct ParseChildResult {
  std::optional<std::string> answer;
  bool failed = false;  // no answer because both children failed
  // Then errno's name for the second one's cause: ETIMEDOUT past the time limit, EPROTO for an
  // answer malformed or too long, ECHILD for a child ended by a signal or broken off, EMSGSIZE
  // for a request over the limit (never sent), or the error that kept a child from being made.
  int error = 0;
  // The steps of its confinement the kernel refused the child that answered ("Landlock,
  // seccomp"); empty when none was.
  std::string refused;
};

// A session's running child (parse_child.cpp).
struct ParseChildProcess;

// How many requests a session's child serves before a new one takes over.
inline constexpr unsigned kRequestsPerChild = 16;

// A child that answers request after request over the same two pipes: made by the first
// request, and kept until end(), until it has served `requestsPerChild` requests, or until it
// fails. Each request and each answer is one frame (host/base/frames.h); the child reads the
// next request only once it has answered the last, and ends at the first request that is not
// one whole frame of a request within `limits.maxRequest`.
//
// The child runs as parseChildIds() with no supplementary groups when the helper is root (as
// the caller's own ids otherwise), with no_new_privs, no core dumps, every signal blocked, limits
// of `limits.cpuSeconds` of CPU for each request it may serve and `limits.memory` of new address
// space, only its two pipe ends open (as kParseChildInput and kParseChildOutput), a Landlock domain
// without any file access, TCP, abstract unix sockets or signals out of it, and a system-call
// filter that allows reading its requests, writing its answers, memory calls and exit, and ends it
// on anything else. Where the kernel refuses one of these (no_new_privs, the Landlock domain, the
// filter, the dumpable flag), the child goes on without it: its ids and the rest still hold, and
// the bytes are still parsed. It ends with _exit, so nothing of the helper's (atexit handlers,
// stdio buffers) runs in it. The child gets kParseChildSlowdown times the CPU and wall time. What
// the child can use is what the helper had loaded and opened when it was made.
class ParseChildSession {
 public:
  ParseChildSession(ParseJob job, ParseChildLimits limits,
                    unsigned requestsPerChild = kRequestsPerChild);
  ParseChildSession(const ParseChildSession&) = delete;
  ParseChildSession& operator=(const ParseChildSession&) = delete;
  ~ParseChildSession();

  // The job's answer to the request made of `parts`, sent one after another as one request
  // (they stay the caller's and are not copied). Only the job's own "no answer" makes the answer
  // none at once. A child fails when it could not be made, did not answer within `limits.wall`
  // (it is then killed), crashed, was killed (between requests too), ran over a limit, or
  // answered malformed or over `maxAnswer`: it is ended, a new child tries once more, and when
  // that one fails too there is no answer and `failed` is set.
  [[nodiscard]] ParseChildResult ask(std::span<const std::string_view> parts,
                                     std::size_t maxAnswer);
  // Makes the child now, when there is none, rather than at the next request: a child holds a
  // copy of every page the helper holds when it is made, so a child kept for several lists is
  // best made before the helper reads the first. False when it cannot be made.
  bool start();
  // Ends the child, when there is one; the next request makes a new one.
  void end();
  [[nodiscard]] bool running() const { return child_ != nullptr; }

 private:
  struct Attempt;
  [[nodiscard]] Attempt attempt(std::span<const std::string_view> parts, std::size_t maxAnswer);

  ParseJob job_;
  ParseChildLimits limits_;
  unsigned requestsPerChild_;
  std::unique_ptr<ParseChildProcess> child_;
};

// One request, `input`, in a child of its own that ends once it has answered: a session of one
// request with limits.maxAnswer.
[[nodiscard]] ParseChildResult runParseChild(const std::string& input, const ParseJob& job,
                                             const ParseChildLimits& limits);

}  // namespace host
