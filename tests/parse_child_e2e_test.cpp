// The parse child seen from outside: the user it runs as, and that the lists are read whatever
// the kernel refuses of its confinement and whoever else tries to end it.
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "tracer.h"

namespace e2e {
namespace {

// A script for /bin/sh: the hostile local programs here are shell loops over /proc.
steps::Step sh(std::string script) { return steps::program({"/bin/sh", "-c", std::move(script)}); }

// Whether `trace` (strace's output) holds the call `made`, exactly as written, returning 0.
bool succeededIn(const std::string& trace, const std::string& made) {
  for (std::size_t at = trace.find(made); at != std::string::npos; at = trace.find(made, at + 1)) {
    std::size_t end = at + made.size();
    while (end < trace.size() && trace[end] == ' ') ++end;
    if (trace.compare(end, 3, "= 0") == 0) return true;
  }
  return false;
}

// Runs the helper under strace, following its children, with strace's ARGS. LeakSanitizer
// cannot run under a tracer, so the sanitized build's leak check is off for such a run.
void underStrace(RunOptions& o, const std::vector<std::string>& args) {
  o.env.emplace_back("LSAN_OPTIONS=detect_leaks=0");
  o.wrapper = {"strace", "-f", "-qq"};
  o.wrapper.insert(o.wrapper.end(), args.begin(), args.end());
}

// `text` without the lines that begin with `prefix`.
std::string withoutLinesStarting(const std::string& text, const std::string& prefix) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, prefix.size(), prefix) != 0) out.append(text, at, end - at);
    at = end;
  }
  return out;
}

constexpr const char* kDenyCallInside = "/bin/quon-deny-call";

// Both services listed and enabled: "stopServer" unloads both and writes "Disabled" = true.
void setUpStopServer(Sandbox& box) {
  box.write(kConfig, bothServices());
  for (const char* list : {kL2tp, kPptp}) {
    box.write(list, fixtureBytes("launchd/missing_req_keys.plist"));
  }
}

void expectStopped(const Sandbox& box) {
  EXPECT_EQ(startedTools(box), (std::vector<std::vector<std::string>>{
                                   {"/bin/launchctl", "unload", "-w", kL2tp},
                                   {"/bin/launchctl", "unload", "-w", kPptp},
                                   {"/usr/sbin/sysctl", "-w", "net.inet.ip.forwarding=0"}}));
  EXPECT_EQ(disabledValue(box.host(kL2tp)), "true");
  EXPECT_EQ(disabledValue(box.host(kPptp)), "true");
}

// What "fileChecks" needs to read a list through the parse child: a system version of 10.7.
void setUpFileChecks(Sandbox& box) {
  box.mkdir(kSupport);
  box.copyFixture("systemversion/10.7.2.plist", kSystemVersion);
}

// The child takes the ids of the sandbox's _quonparse, or nobody's where the passwd file has no
// such user; the helper's own look-up reads the file, not NSS.
TEST(ParseChildUser, TheChildTakesTheIdsOfItsUserFromPasswd) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    const char* passwd;  // nullptr: the sandbox's own, with _quonparse
    unsigned ids;
  };
  for (const Case& c :
       {Case{"the package's user", nullptr, kParseUser},
        Case{"no such user", "root:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000::/:/bin/sh\n",
             65534},
        Case{"the user with root's ids", "root:x:0:0::/:/bin/sh\n_quonparse:x:0:0::/:/bin/sh\n",
             65534}}) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    setUpFileChecks(box);
    if (c.passwd != nullptr) box.write("/etc/passwd", c.passwd);
    RunOptions o;
    underStrace(o, {"-o", "/run/quon-test/ids.trace", "-e", "trace=setgroups,setresgid,setresuid"});
    expectQuiet(box.run({"fileChecks", "1.0"}, o));
    EXPECT_EQ(box.read(kMarker), "Upgraded");
    const std::string trace = box.read("/run/quon-test/ids.trace").value_or("");
    const std::string id = std::to_string(c.ids);
    for (const char* call : {"setresgid", "setresuid"}) {
      std::string made = call;
      made.append("(").append(id).append(", ").append(id).append(", ").append(id).append(")");
      EXPECT_TRUE(succeededIn(trace, made)) << call << "\n" << trace;
    }
  }
}

// "startServer" and "stopServer" read the configuration and both launch-daemon lists through
// one parse child: one child takes its user's ids, and both lists are rewritten.
TEST(ParseChildSessions, OneChildReadsEveryListOfAServiceCommand) {
  REQUIRE_SANDBOX();
  for (const char* word : {"stopServer", "startServer"}) {
    SCOPED_TRACE(word);
    Sandbox box;
    setUpStopServer(box);
    // The tools it starts are let go at their exec: the sanitized build's stand-ins could not
    // check for leaks under a tracer.
    expectQuiet(box.run({word}, underTracer({"strace", "-f", "-qq", "-b", "execve", "-o",
                                             "/run/quon-test/ids.trace", "-e", "trace=setresuid"},
                                            {})));
    const std::string disabled = std::string(word) == "stopServer" ? "true" : "false";
    EXPECT_EQ(disabledValue(box.host(kL2tp)), disabled);
    EXPECT_EQ(disabledValue(box.host(kPptp)), disabled);
    const std::string trace = box.read("/run/quon-test/ids.trace").value_or("");
    const std::string id = std::to_string(kParseUser);
    std::string made = "setresuid(";
    made.append(id).append(", ").append(id).append(", ").append(id).append(")");
    std::size_t children = 0;
    for (std::size_t at = trace.find(made); at != std::string::npos;
         at = trace.find(made, at + 1)) {
      ++children;
    }
    EXPECT_EQ(children, 1u) << trace;
  }
}

// A kernel, or a container's policy, that refuses a step of the child's confinement costs no
// list: the child parses under its own ids and the rest of what the kernel allowed.
TEST(ParseChildConfinement, ARefusedStepLosesNoList) {
  REQUIRE_SANDBOX();
  for (const char* call : {"landlock_create_ruleset", "landlock_restrict_self", "seccomp"}) {
    for (const char* error : {"EPERM", "EINVAL", "ENOSYS"}) {
      SCOPED_TRACE(std::string(call) + " fails with " + error);
      RunOptions o;
      o.wrapper = {kDenyCallInside, call, error};
      Sandbox stop;
      std::filesystem::copy_file(QUON_DENY_CALL_BINARY, stop.host(kDenyCallInside));
      setUpStopServer(stop);
      expectQuiet(stop.run({"stopServer"}, o));
      expectStopped(stop);

      Sandbox checks;
      std::filesystem::copy_file(QUON_DENY_CALL_BINARY, checks.host(kDenyCallInside));
      setUpFileChecks(checks);
      expectQuiet(checks.run({"fileChecks", "1.0"}, o));
      EXPECT_EQ(checks.read(kMarker), "Upgraded");
    }
  }
}

// A child that something killed is followed by a new one: the first child waits a second at
// its confinement (strace), long enough for root to find and kill it, and only it.
TEST(ParseChildFailures, AChildKilledOnceIsTriedAgain) {
  REQUIRE_SANDBOX();
  Sandbox box;
  setUpFileChecks(box);
  RunOptions o;
  steps::Step killer =
      sh("while :; do for s in /proc/[0-9]*/status; do\n"
         "  if grep -q '^Uid:[[:space:]]*" +
         std::to_string(kParseUser) +
         "[[:space:]]' \"$s\" 2>/dev/null; then\n"
         "    p=${s#/proc/}; kill -9 \"${p%/status}\" && echo killed >>/run/quon-test/killer\n"
         "    exit 0\n"
         "  fi\n"
         "done; done");
  killer.background = true;
  o.before = {killer};
  underStrace(o, {"-o", "/dev/null", "-e", "trace=landlock_restrict_self", "-e",
                  "inject=landlock_restrict_self:delay_enter=1000000"});
  RunResult r = box.run({"fileChecks", "1.0"}, o);
  // strace's own word about a tracee killed during its delay shares the helper's stream.
  r.err = withoutLinesStarting(r.err, "strace: ");
  expectQuiet(r);
  EXPECT_EQ(box.read("/run/quon-test/killer"), "killed\n");
  EXPECT_EQ(box.read(kMarker), "Upgraded");
}

// A list whose second child fails too is unreadable: every child is killed at its confinement
// (held there a while, once it runs as its own user; the command restricts itself the same way
// but runs as root, which the killer leaves alone).
TEST(ParseChildFailures, AChildFailingTwiceLeavesTheListUnreadable) {
  REQUIRE_SANDBOX();
  Sandbox box;
  setUpFileChecks(box);
  RunOptions o;
  steps::Step killer =
      sh("while :; do for s in /proc/[0-9]*/status; do\n"
         "  if grep -q '^Uid:[[:space:]]*" +
         std::to_string(kParseUser) +
         "[[:space:]]' \"$s\" 2>/dev/null; then\n"
         "    p=${s#/proc/}; kill -9 \"${p%/status}\" && echo \"${p%/status}\" "
         ">>/run/quon-test/killed\n"
         "  fi\n"
         "done; done");
  killer.background = true;
  o.before = {killer};
  underStrace(o, {"-o", "/dev/null", "-e", "trace=landlock_restrict_self", "-e",
                  "inject=landlock_restrict_self:delay_enter=500000"});
  RunResult r = box.run({"fileChecks", "1.0"}, o);
  r.err = withoutLinesStarting(r.err, "strace: ");
  expectQuiet(r);
  EXPECT_EQ(box.read(kVersion), "1.0");
  EXPECT_FALSE(box.exists(kMarker));
  std::istringstream lines(box.read("/run/quon-test/killed").value_or(""));
  std::set<std::string> children;
  for (std::string pid; std::getline(lines, pid);) children.insert(pid);
  EXPECT_EQ(children.size(), 2u);
}

// Other software runs as nobody too. Such a process, killing everything it may in a loop,
// cannot reach a parse child of its own user: "stopServer" and "startServer" do their whole job.
TEST(ParseChildFailures, NobodyKillingAllItMayChangesNothing) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* word;
    const char* action;
    const char* disabled;
  };
  for (const Case& c :
       {Case{"stopServer", "unload", "true"}, Case{"startServer", "load", "false"}}) {
    SCOPED_TRACE(c.word);
    Sandbox box;
    setUpStopServer(box);
    RunOptions o;
    // A process of nobody's, to show that the loop kills what it may.
    steps::Step victim =
        sh("setpriv --reuid=65534 --regid=65534 --clear-groups sleep 600 & "
           "echo $! >/run/quon-test/victim");
    steps::Step killer =
        steps::programAs(steps::user(65534),
                         {"sh", "-c", "while [ ! -e /run/quon-test/done ]; do kill -9 -1; done"});
    killer.background = true;
    o.before = {victim, killer};
    o.wrapper = {"sh", "-c", "\"$@\"; s=$?; touch /run/quon-test/done; exit $s", "sh"};
    o.after = {sh("[ -e /proc/$(cat /run/quon-test/victim) ] || echo gone >/run/quon-test/victim")};
    expectQuiet(box.run({c.word}, o));
    EXPECT_EQ(box.read("/run/quon-test/victim"), "gone\n");
    std::vector<std::vector<std::string>> launches;
    for (const ToolCall& call : box.toolCalls()) {
      if (call.program == "/bin/launchctl") launches.push_back(commandLine(call));
    }
    EXPECT_EQ(launches,
              (std::vector<std::vector<std::string>>{{"/bin/launchctl", c.action, "-w", kL2tp},
                                                     {"/bin/launchctl", c.action, "-w", kPptp}}));
    EXPECT_EQ(disabledValue(box.host(kL2tp)), c.disabled);
    EXPECT_EQ(disabledValue(box.host(kPptp)), c.disabled);
  }
}

}  // namespace
}  // namespace e2e
