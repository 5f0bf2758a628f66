// Shared pieces of the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include "sandbox.h"
#include "snapshot.h"

// Skips the test, with the reason, where the sandbox cannot run.
#define REQUIRE_SANDBOX()                                                     \
  do {                                                                        \
    if (const auto reason = ::e2e::sandboxUnavailable()) GTEST_SKIP() << *reason; \
  } while (false)

namespace e2e {

// Where the helper's files are, inside the sandbox.
inline constexpr const char* kConfig =
    "/Library/Preferences/SystemConfiguration/com.apple.RemoteAccessServers.plist";
inline constexpr const char* kL2tp = "/Library/LaunchDaemons/com.brindlex.ppp.l2tp.plist";
inline constexpr const char* kPptp = "/Library/LaunchDaemons/com.brindlex.ppp.pptp.plist";
inline constexpr const char* kSupport = "/Library/Application Support/Quon";
inline constexpr const char* kVersion = "/Library/Application Support/Quon/lastVersion.txt";
inline constexpr const char* kMarker = "/Library/Application Support/Quon/runOnLion.txt";
inline constexpr const char* kSystemVersion = "/System/Library/CoreServices/SystemVersion.plist";

// The helper ended normally with `status` and printed nothing.
inline void expectQuiet(const RunResult& r, int status = 0) {
  EXPECT_FALSE(r.timedOut) << r.log;
  EXPECT_EQ(r.status, status) << r.log;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// What every tool the helper starts inherits, whatever its caller left behind: no loader
// variables, descriptors 0-2 only, no signal ignored or blocked.
inline void expectCleanStart(const ToolCall& c) {
  SCOPED_TRACE(c.program);
  EXPECT_EQ(c.ld, "");
  EXPECT_EQ(c.fds, "0,1,2");
  EXPECT_EQ(c.sigign, "0000000000000000");
  EXPECT_EQ(c.sigblk, "0000000000000000");
}

// The records of one program among the stand-ins' records.
inline std::vector<ToolCall> callsOf(const std::vector<ToolCall>& calls, const std::string& prog) {
  std::vector<ToolCall> out;
  for (const ToolCall& c : calls) {
    if (c.program == prog) out.push_back(c);
  }
  return out;
}

}  // namespace e2e
