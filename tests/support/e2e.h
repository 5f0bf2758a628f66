// Shared pieces of the end-to-end tests.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "sample_lists.h"
#include "sandbox.h"
#include "shell_quote.h"
#include "snapshot.h"
#include "test_plist.h"

// Skips the test, with the reason, where the sandbox cannot run.
#define REQUIRE_SANDBOX()                                                         \
  do {                                                                            \
    if (const auto reason = ::e2e::sandboxUnavailable()) GTEST_SKIP() << *reason; \
  } while (false)

namespace e2e {

// Steps around a run on a folder that only the run's sandbox sees (a tmpfs mount): "old" in
// `file`, root's and 0600, before it; the names in `dir` into /run/quon-test/left and the
// bytes of `file` into /run/quon-test/installed after it.
inline steps::Steps oldFileIn(const std::string& file) {
  return {steps::writeFile(file, "old"), steps::program({"chmod", "600", file})};
}
inline steps::Steps copiedOut(const std::string& dir, const std::string& file) {
  steps::Step names = steps::program({"ls", "-A", dir});
  names.out = "/run/quon-test/left";
  steps::Step bytes = steps::program({"cat", file});
  bytes.out = "/run/quon-test/installed";
  return {names, bytes};
}

// The shared helpers, by their short names.
using testing_support::activeServers;
using testing_support::bothServices;
using testing_support::disabledValue;
using testing_support::fixtureBytes;
using testing_support::isRewrite;
using testing_support::kDictionaryFixtures;
using testing_support::kL2tpId;
using testing_support::kPptpId;
using testing_support::namesIn;
using testing_support::plistEqual;
using testing_support::PlistHandle;
using testing_support::readFile;
using testing_support::readPlist;
using testing_support::shellQuote;
using testing_support::withDisabled;

// The names in a folder of the sandbox, sorted.
inline std::vector<std::string> namesIn(const Sandbox& box, std::string_view inside) {
  return namesIn(box.host(inside));
}

// A tool's command line, its program first.
inline std::vector<std::string> commandLine(const ToolCall& c) {
  std::vector<std::string> out = c.args;
  out.insert(out.begin(), c.program);
  return out;
}

// The command lines of the tools a run started, sorted: the helper never waits for them, so
// they may record in any order.
inline std::vector<std::vector<std::string>> startedTools(const Sandbox& box) {
  std::vector<std::vector<std::string>> out;
  for (const ToolCall& c : box.toolCalls()) out.push_back(commandLine(c));
  std::sort(out.begin(), out.end());
  return out;
}

// A file the front-end stages for the helper: the caller's, 0644.
inline void stage(Sandbox& box, const char* path, const std::string& content) {
  box.write(path, content, 0644, kUser, kUser);
}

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

// A tool's ids: user and group ids all root's, no supplementary groups.
inline void expectWhollyRoot(const ToolCall& c) {
  SCOPED_TRACE(c.program);
  EXPECT_EQ(c.ruid, 0u);
  EXPECT_EQ(c.euid, 0u);
  EXPECT_EQ(c.suid, 0u);
  EXPECT_EQ(c.rgid, 0u);
  EXPECT_EQ(c.egid, 0u);
  EXPECT_EQ(c.sgid, 0u);
  EXPECT_EQ(c.groups, "");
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
