// Shared pieces of the reliability suite: runs under strace's fault injection, and checks
// that a file is either what it was or what the command makes of it.
#pragma once

#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e.h"
#include "tracer.h"

namespace e2e {

inline constexpr int kKilled = 128 + 9;  // the status of a run that SIGKILL ended

using testing_support::parsePlist;

// A run of the helper under strace, which follows every process the helper forks and lets go
// of each one that execs a program (the tools it starts run untraced): every pause is skipped,
// and each `injection` ("write:signal=SIGKILL:when=3", "fsync:error=EIO") applies, counted
// in each process on its own. With `endsTo`, strace writes there how each process ended
// ("+++ killed by SIGKILL +++"): a process the helper forks may be killed while the helper
// itself ends as usual.
inline RunOptions traced(const std::vector<std::string>& injections, RunOptions o = {},
                         const std::string& endsTo = "") {
  std::vector<std::string> strace = {"strace", "-f", "-b", "execve"};
  if (endsTo.empty()) {
    strace.insert(strace.end(), {"-qqq", "-o", "/dev/null"});
  } else {
    // Only the calls it tampers with are traced (strace tampers with no other).
    std::string calls = "clock_nanosleep";
    for (const std::string& i : injections) calls += "," + i.substr(0, i.find(':'));
    strace.insert(strace.end(), {"-q", "-o", endsTo, "-e", "trace=" + calls, "-e", "signal=none"});
  }
  strace.insert(strace.end(), {"-e", "inject=clock_nanosleep:retval=0"});
  for (const std::string& i : injections) {
    strace.push_back("-e");
    strace.push_back("inject=" + i);
  }
  return underTracer(strace, std::move(o));
}

// `dir` + "/" + `name`.
inline std::string childOf(const std::string& dir, const std::string& name) {
  std::string path = dir;
  path += '/';
  path += name;
  return path;
}

// Prefixes of a command in a race script: the front-end's start of the helper (real uid 1000,
// effective uid 0), and the front-end's user itself.
inline constexpr const char* kAsFrontEnd = "setpriv --ruid=1000 --euid=0 --clear-groups ";
inline constexpr const char* kAsUser = "setpriv --reuid=1000 --regid=1000 --clear-groups ";

// `script` with each "@NAME@" replaced.
inline std::string fill(std::string script, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string key = "@" + name + "@";
    for (std::size_t at; (at = script.find(key)) != std::string::npos;) {
      script.replace(at, key.size(), value);
    }
  }
  return script;
}

// Whether strace can trace inside the sandbox here; the reason when not.
inline std::optional<std::string> straceUnavailable() {
  if (::access("/usr/bin/strace", X_OK) != 0) return "strace (/usr/bin/strace) is not installed";
  return std::nullopt;
}

}  // namespace e2e

#define REQUIRE_STRACE()                                                         \
  do {                                                                           \
    REQUIRE_SANDBOX();                                                           \
    if (const auto reason = ::e2e::straceUnavailable()) GTEST_SKIP() << *reason; \
  } while (false)
