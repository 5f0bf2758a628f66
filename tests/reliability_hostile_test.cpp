// What a hostile caller can leave the helper with: closed standard streams, extra descriptors,
// umask 000, a preloaded library, ignored and blocked signals, a deleted working directory.
// The command still does its job, its files get their own modes, and the tools it starts get
// none of it; the enrolment tool of "directory" gets its two pipes and nothing else.
#include <string>
#include <vector>

#include "enrolment_e2e.h"
#include "reliability.h"

namespace e2e {
namespace {

// A library every system here has and that does nothing when loaded.
constexpr const char* kHarmlessLibrary = "libm.so.6";

// What the loader itself prints about LD_PRELOAD is not the helper's output.
std::string withoutLoaderMessages(const std::string& err) {
  std::string out;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(start, end - start);
    if (line.rfind("ERROR: ld.so:", 0) != 0) out += line;
    start = end;
  }
  return out;
}

// stopServer with both services: the lists rewritten 0644 and three tools with a clean state.
void expectStopServerDone(const Sandbox& box, const RunResult& r) {
  EXPECT_FALSE(r.timedOut) << r.log;
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(withoutLoaderMessages(r.err), "");
  EXPECT_EQ(ownerAndMode(box.host(kL2tp)), "0:10 0644");
  EXPECT_EQ(ownerAndMode(box.host(kPptp)), "0:10 0644");
  const PlistHandle expected = withDisabled(fixtureBytes("launchd/sampled.plist"), true);
  EXPECT_TRUE(isRewrite(*box.read(kL2tp), expected.get()));
  const std::vector<ToolCall> calls = box.toolCalls();
  EXPECT_EQ(calls.size(), 3u);
  for (const ToolCall& c : calls) expectCleanStart(c);
}

void prepare(Sandbox& box) {
  box.write(kConfig, bothServices());
  box.copyFixture("launchd/sampled.plist", kL2tp, 0600, kUser, kUser);
  box.copyFixture("launchd/missing_req_keys.plist", kPptp, 0600, kUser, kUser);
}

TEST(HostileCaller, APreloadedLibraryDoesNotReachTheTools) {
  REQUIRE_SANDBOX();
  // As the front-end starts the helper (the loader then refuses the library, as for any
  // program whose ids differ), and with real uid 0 (the library is loaded).
  for (uid_t realUid : {kUser, uid_t{0}}) {
    SCOPED_TRACE("real uid " + std::to_string(realUid));
    Sandbox box;
    prepare(box);
    RunOptions o;
    o.realUid = realUid;
    o.env = {std::string("LD_PRELOAD=") + kHarmlessLibrary, "LD_LIBRARY_PATH=/tmp"};
    expectStopServerDone(box, box.run({"stopServer"}, o));
  }
}

TEST(HostileCaller, ADeletedWorkingDirectory) {
  REQUIRE_SANDBOX();
  Sandbox box;
  prepare(box);
  RunOptions o;
  o.prefix = "mkdir /tmp/gone && cd /tmp/gone && rmdir /tmp/gone";
  expectStopServerDone(box, box.run({"stopServer"}, o));
}

// The hostile states, each as a prefix of the helper's own subshell; the last is all of them,
// from a caller that ignores every signal it can (SIGCHLD among them, which a shell's trap
// would not pass on) and blocks every one.
constexpr const char* kDeletedDirectory = "mkdir /tmp/gone && cd /tmp/gone && rmdir /tmp/gone\n";
constexpr const char* kExtraDescriptors = "exec 3</etc/passwd 5</etc/group 9<>/tmp/extra\n";
constexpr const char* kClosedStreams = "exec 0<&- 1>&- 2>&-\n";
constexpr const char* kIgnoredAndBlocked =
    "exec setpriv --ruid=1000 --euid=0 --clear-groups /bin/quon-stub with-ignored-signals "
    "/bin/quon-stub with-blocked-signals /opt/quon/quon-helper \"$@\"";

RunOptions everythingAtOnce() {
  RunOptions o;
  o.env = {std::string("LD_PRELOAD=") + kHarmlessLibrary, "LD_BIND_NOW=1"};
  o.prefix = std::string(kDeletedDirectory) + "umask 000\n" + kExtraDescriptors + kClosedStreams +
             kIgnoredAndBlocked;
  return o;
}

TEST(HostileCaller, EverythingAtOnce) {
  REQUIRE_SANDBOX();
  Sandbox box;
  prepare(box);
  expectStopServerDone(box, box.run({"stopServer"}, everythingAtOnce()));
}

// "directory" answers both prompts and its tool starts with the two pipes on 0, 1 and 2 (the
// output pipe twice), no other descriptor, no loader variable and a clean signal state.
TEST(HostileCaller, TheEnrolmentToolGetsItsPipesAndNothingElse) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    RunOptions options;
  };
  const auto withPrefix = [](std::string prefix) {
    RunOptions o;
    o.prefix = std::move(prefix);
    return o;
  };
  RunOptions preload;
  preload.env = {std::string("LD_PRELOAD=") + kHarmlessLibrary, "LD_LIBRARY_PATH=/tmp"};
  const std::string asFrontEnd = "exec setpriv --ruid=1000 --euid=0 --clear-groups /bin/quon-stub ";
  for (const Case& c : {
           Case{"closed standard streams", withPrefix(kClosedStreams)},
           Case{"extra descriptors", withPrefix(kExtraDescriptors)},
           Case{"a preloaded library", preload},
           Case{"every signal ignored",
                withPrefix(asFrontEnd + "with-ignored-signals /opt/quon/quon-helper \"$@\"")},
           Case{"every signal blocked",
                withPrefix(asFrontEnd + "with-blocked-signals /opt/quon/quon-helper \"$@\"")},
           Case{"everything at once", everythingAtOnce()},
       }) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    installTool(box);
    setScript(box, {kNamePrompt, "read", "out Password:", "read", "exit 0"});
    const RunResult r = box.run(enrol(), c.options);
    EXPECT_FALSE(r.timedOut) << r.log;
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(withoutLoaderMessages(r.err), "");
    EXPECT_EQ(received(box), (std::vector<std::string>{std::string("read ") + kAdmin,
                                                       std::string("read ") + kPassword}));
    expectPipesAndACleanStart(recordOf(box, "start"));
  }
}

}  // namespace
}  // namespace e2e
