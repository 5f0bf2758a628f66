// What a hostile caller can leave the helper with: closed standard streams, extra descriptors,
// umask 000, a preloaded library, ignored and blocked signals, a deleted working directory, an
// environment that would steer a program run as root. The command still does its job, its
// files get their own modes, and the tools it starts get none of it; the enrolment tool of
// "directory" gets its two pipes and nothing else. And what a caller can try on a running
// helper and on what it installs: signals, a root-only file renamed into /tmp, a staged file
// made to fill the disk.
#include <signal.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "enrolment_e2e.h"
#include "keychain_e2e.h"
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

// stopServer with both services: the lists rewritten root's with their own group and mode (the
// user's 0600), and three tools with a clean state.
void expectStopServerDone(const Sandbox& box, const RunResult& r) {
  EXPECT_FALSE(r.timedOut) << r.log;
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(withoutLoaderMessages(r.err), "");
  EXPECT_EQ(ownerAndMode(box.host(kL2tp)), "0:1000 0600");
  EXPECT_EQ(ownerAndMode(box.host(kPptp)), "0:1000 0600");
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

// The whole environment a child may get.
constexpr const char* kChildEnvironment = "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n";

// A launchctl that is a script, and enrolment tools that are scripts, as an administrator may
// well have: each runs "date" by name and records the environment it was given (as the kernel
// handed it over) and its working directory into /run/quon-test, NAME.KIND[.PID].
constexpr const char* kScriptLaunchctl = R"sh(#!/usr/bin/bash
date >/dev/null
tr '\0' '\n' </proc/$$/environ >/run/quon-test/env.launchctl.$$
readlink /proc/$$/cwd >/run/quon-test/cwd.launchctl.$$
)sh";

// Both tools answer the prompts of "directory" and keep what they were told.
std::map<std::string, std::string> answerSizes() {
  return {{"NAME_BYTES", std::to_string(std::string_view(kAdmin).size())},
          {"PASSWORD_BYTES", std::to_string(std::string_view(kPassword).size())}};
}

std::string shellTool() {
  return fill(R"sh(#!/bin/sh
date >/dev/null
tr '\0' '\n' </proc/$$/environ >/run/quon-test/env.sh-tool
readlink /proc/$$/cwd >/run/quon-test/cwd.sh-tool
printf 'Enter admin name for node %s: ' "$1"
name=$(head -c @NAME_BYTES@)
printf 'Password:'
password=$(head -c @PASSWORD_BYTES@)
printf '%s\n%s\n' "$name" "$password" >/run/quon-test/answers.sh-tool
)sh",
              answerSizes());
}

std::string pythonTool() {
  return fill(R"py(#!/usr/bin/python3
import os, subprocess, sys
subprocess.run(["date"], stdout=subprocess.DEVNULL, check=False)
with open("/proc/self/environ", "rb") as f:
    environ = f.read()
with open("/run/quon-test/env.py-tool", "wb") as f:
    f.write(environ.replace(b"\0", b"\n"))
with open("/run/quon-test/cwd.py-tool", "w") as f:
    f.write(os.getcwd() + "\n")
out = sys.stdout.buffer
out.write(b"Enter admin name for node " + os.fsencode(sys.argv[1]) + b": ")
out.flush()
name = sys.stdin.buffer.read(@NAME_BYTES@)
out.write(b"Password:")
out.flush()
password = sys.stdin.buffer.read(@PASSWORD_BYTES@)
with open("/run/quon-test/answers.py-tool", "wb") as f:
    f.write(name + b"\n" + password + b"\n")
)py",
              answerSizes());
}

// What the caller plants in a folder of its own: a "date" early in its PATH, a start-up file for
// shells, a sitecustomize.py for Python, an empty locale folder. Each, if it ever runs, says
// so in a file of its own, /run/quon-test/pwned.PID (whatever user it runs as).
void plantCallersCode(Sandbox& box) {
  box.mkdir("/tmp/evil", 0755, kUser, kUser);
  box.write("/tmp/evil/bin/date",
            "#!/bin/sh\necho \"the caller's date\" >/run/quon-test/pwned.$$\n", 0755, kUser, kUser);
  box.write("/tmp/evil/rc", "echo \"the caller's start-up file\" >/run/quon-test/pwned.$$\n", 0644,
            kUser, kUser);
  box.write(
      "/tmp/evil/py/sitecustomize.py",
      "import os\n"
      "open(f'/run/quon-test/pwned.{os.getpid()}', 'w').write(\"the caller's sitecustomize\")\n",
      0644, kUser, kUser);
  box.mkdir("/tmp/evil/locale", 0755, kUser, kUser);
}

// Runs "directory" against `tool` and checks that it ran and was answered.
void enrolWith(Sandbox& box, const std::string& tool, const char* kind, const RunOptions& o) {
  SCOPED_TRACE(kind);
  box.write(kEnrolmentTool, tool, 0755);
  expectQuiet(box.run(enrol(), o));
  EXPECT_EQ(box.read(std::string("/run/quon-test/answers.") + kind),
            std::string(kAdmin) + "\n" + kPassword + "\n");
}

// The caller's environment and working directory reach no child: neither a launchctl that is a
// shell script (through "stopServer") nor an enrolment tool that is a shell or a Python script
// runs any of the caller's code or sees any of its variables, and each starts in "/".
TEST(HostileCaller, TheCallersEnvironmentReachesNoChild) {
  REQUIRE_SANDBOX();
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  struct Case {
    const char* name;
    std::vector<std::string> env;
  };
  for (const Case& c : {
           Case{"PATH with a planted tool", {"PATH=/tmp/evil/bin:/usr/sbin:/usr/bin:/sbin:/bin"}},
           Case{"BASH_ENV", {"BASH_ENV=/tmp/evil/rc"}},
           Case{"ENV", {"ENV=/tmp/evil/rc"}},
           Case{"PYTHONPATH", {"PYTHONPATH=/tmp/evil/py"}},
           Case{"a locale", {"LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8", "LOCPATH=/tmp/evil/locale"}},
           Case{"IFS", {"IFS=/"}},
       }) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    prepare(box);
    plantCallersCode(box);
    box.write("/bin/launchctl", kScriptLaunchctl, 0755);
    RunOptions o;
    o.env = c.env;
    o.env.emplace_back("QUON_CALLERS_OWN=1");
    o.prefix = "cd /tmp/evil";
    expectQuiet(box.run({"stopServer"}, o));
    enrolWith(box, shellTool(), "sh-tool", o);
    enrolWith(box, pythonTool(), "py-tool", o);

    int launchctls = 0;
    for (const std::string& name : namesIn(box, kTestState)) {
      SCOPED_TRACE(name);
      const std::string record = box.read(std::string(kTestState) + "/" + name).value_or("");
      if (name.starts_with("pwned.")) {
        ADD_FAILURE() << record;
      } else if (name.starts_with("env.")) {
        EXPECT_EQ(record, kChildEnvironment);
      } else if (name.starts_with("cwd.")) {
        EXPECT_EQ(record, "/\n");
      }
      launchctls += name.starts_with("env.launchctl.") ? 1 : 0;
    }
    EXPECT_EQ(launchctls, 2) << "one unload for each service";
  }
}

// A process of the caller's, without privilege, watches the store's folder (inotify needs only
// read access) and sends the helper SIGSTOP and SIGKILL the moment the helper touches it. The
// kernel refuses both, and the store ends with the new secret.
TEST(HostileCaller, TheCallerCannotStopOrKillTheHelper) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  expectQuiet(box.run({"keychain", "first secret"}));
  // The helper waits at the FIFO until the caller's watcher is in place and lets it go.
  RunOptions o;
  o.before.push_back(steps::program({"mkfifo", "-m", "666", "/run/quon-test/go"}));
  steps::Step helper = steps::programAs(kFrontEnd, {kHelperInside, "keychain", "second secret"});
  helper.name = "helper";
  helper.gate = "/run/quon-test/go";
  helper.background = true;
  helper.mayFail = true;  // its status is the test's to check
  helper.pidFile = "/run/quon-test/helper.pid";
  helper.out = "/run/quon-test/helper-out";
  helper.err = "/run/quon-test/helper-err";
  o.before.push_back(std::move(helper));
  steps::Step watcher =
      steps::programAs(steps::user(kUser), {"/bin/quon-stub", "stop-and-kill-on-touch", kKeychains,
                                            "/run/quon-test/helper.pid", "/run/quon-test/go"});
  watcher.out = "/run/quon-test/attempts";
  o.before.push_back(std::move(watcher));
  steps::Step wait;
  wait.await = "helper";
  o.before.push_back(std::move(wait));
  const RunResult r = box.runStep(steps::Step{}, o);
  EXPECT_FALSE(r.timedOut) << r.log;
  EXPECT_EQ(r.status, 0) << r.log << r.err;
  EXPECT_EQ(box.read("/run/quon-test/attempts"), "SIGSTOP EPERM\nSIGKILL EPERM\n");
  const steps::StepResult* ended = steps::find(r.steps, "helper");
  ASSERT_NE(ended, nullptr) << r.log;
  EXPECT_EQ(ended->status, 0) << ended->failure;
  EXPECT_EQ(box.read("/run/quon-test/helper-out"), "");
  EXPECT_EQ(box.read("/run/quon-test/helper-err"), "");
  EXPECT_EQ(box.dataOfItems(), std::vector<std::string>{hex("second secret")});
}

// What a helper waiting in "directory" showed: from /proc while its tool ran, and how it ended.
struct WaitingHelper {
  std::string sigIgn;    // the signals it ignored (SigIgn of /proc/PID/status, hex)
  std::string cpuLimit;  // the "Max cpu time" row of /proc/PID/limits, spaces squeezed
  std::string status;    // its exit status, or 148 to 150 when a stop signal stopped it
  std::string out;       // what it printed
  std::string log;       // what the script printed, for failure messages
};

// Starts the helper in "directory" as the front-end does, `prefix` run in its subshell first,
// and runs `meanwhile` as root once its tool waits ($helper is the helper's pid); then the tool
// exits with 0. The helper is a job of its own under bash's job control, as a shell at a
// terminal starts it: the kernel discards the terminal's stop signals to a process group with
// no parent outside it in the same session, and would hide a helper that does not ignore them.
WaitingHelper runWhileTheToolWaits(const std::string& prefix, const std::string& meanwhile) {
  Sandbox box;
  installTool(box);
  setScript(box, {"on-term exit 0", "avail", "sleep 60000"});
  std::string start;
  for (const std::string& a : enrol()) start += " " + shellQuote(a);
  box.write("/run/quon-test/waiting.sh", fill(R"sh(set -m
(@PREFIX@
exec @AS_FRONT_END@@HELPER@@ARGS@) >/run/quon-test/helper-out 2>&1 &
helper=$!
i=0; while ! grep -qs '^avail' @LOG@ && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done
tool=$(cat /proc/$helper/task/$helper/children)
grep '^SigIgn' /proc/$helper/status | cut -f2 >/run/quon-test/sigign
grep '^Max cpu time' /proc/$helper/limits | tr -s ' ' >/run/quon-test/cpu-limit
@MEANWHILE@
kill -TERM $tool
wait $helper; echo $? >/run/quon-test/helper-status
kill -CONT $helper 2>/dev/null || true
)sh",
                                              {{"PREFIX", prefix},
                                               {"AS_FRONT_END", kAsFrontEnd},
                                               {"HELPER", kHelperInside},
                                               {"ARGS", start},
                                               {"LOG", kEnrolmentLog},
                                               {"MEANWHILE", meanwhile}}));
  // A session of its own: bash's job control then has no terminal to take over.
  RunOptions o;
  o.bwrapArgs = {"--new-session"};
  const RunResult r = box.shell("exec bash /run/quon-test/waiting.sh", std::nullopt, o);
  EXPECT_FALSE(r.timedOut) << r.log;
  EXPECT_EQ(r.status, 0) << r.log << r.err;
  const auto text = [&box](const char* path) { return box.read(path).value_or("(none)"); };
  return {text("/run/quon-test/sigign"), text("/run/quon-test/cpu-limit"),
          text("/run/quon-test/helper-status"), text("/run/quon-test/helper-out"), r.log + r.err};
}

bool ignores(const std::string& sigIgn, int sig) {
  return ((std::stoull(sigIgn, nullptr, 16) >> (sig - 1)) & 1) != 0;
}

// A ^Z at the caller's terminal signals its whole foreground group, and a read or write there
// from a background job signals that job's whole group, with no check of ids: a helper stopped
// mid-transaction would hold the keychain's lock. Root sends all three to a waiting helper,
// which goes on and ends when its tool does.
TEST(HostileCaller, TheTerminalsStopSignalsDoNotStopTheHelper) {
  REQUIRE_SANDBOX();
  const WaitingHelper h =
      runWhileTheToolWaits("", "kill -TSTP $helper; kill -TTIN $helper; kill -TTOU $helper");
  EXPECT_EQ(h.status, "0\n") << "148 to 150: stopped\n" << h.log;
  for (const int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    EXPECT_TRUE(ignores(h.sigIgn, sig)) << sigabbrev_np(sig) << " in " << h.sigIgn;
  }
  EXPECT_EQ(h.out, "");
}

// The caller renames a file that only root may read, from a folder of its own, to the staged
// user list: "users" does not install it, so "show" cannot open it to everyone.
TEST(HostileCaller, ARootOnlyFileRenamedIntoTmpIsNotInstalled) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.mkdir("/tmp/home", 0755, kUser, kUser);
  box.write("/tmp/home/root-only", "root's secret", 0600);
  box.mkdir(kPppDir);
  box.write(kUserList, "installed list", 0600, 0, 10);
  const RunResult mv = box.runStep(
      steps::programAs(steps::user(kUser), {"mv", "/tmp/home/root-only", kStagedUserList}));
  ASSERT_EQ(mv.status, 0) << mv.log << mv.err;
  expectQuiet(box.run({"users"}));
  expectQuiet(box.run({"show"}));
  EXPECT_EQ(box.read(kUserList), "installed list");
  EXPECT_EQ(box.read(kStagedUserList), "root's secret");
  EXPECT_EQ(ownerAndMode(box.host(kStagedUserList)), "0:0 0600");
}

// A staged file over 16 MiB (sparse: it costs the caller nothing) is refused before any
// temporary is made: the trace of the helper's file calls names none. The destination is a
// small tmpfs, so that a helper that copied anyway could not fill the disk.
TEST(HostileCaller, AStagedFileOver16MiBIsRefusedBeforeAnyCopy) {
  REQUIRE_STRACE();
  struct Case {
    const char* name;
    off_t size;
  };
  for (const Case& c : {Case{"20 GiB, sparse", off_t{20} << 30},
                        Case{"one byte over 16 MiB", (off_t{16} << 20) + 1}}) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.write(kStagedUserList, "", 0644, kUser, kUser);
    ASSERT_EQ(::truncate(box.host(kStagedUserList).c_str(), c.size), 0);
    RunOptions o;
    o.bwrapArgs = {"--size", std::to_string(64 << 20), "--tmpfs", kPppDir};
    o.before = oldFileIn(kUserList);
    o.after = copiedOut(kPppDir, kUserList);
    const std::string calls =
        "trace=open,openat,creat,link,linkat,rename,renameat,renameat2,unlink,unlinkat";
    expectQuiet(box.run({"users"}, underTracer({"strace", "-f", "-b", "execve", "-qqq", "-o",
                                                "/run/quon-test/trace", "-e", calls},
                                               o)));
    const std::string trace = box.read("/run/quon-test/trace").value_or("");
    EXPECT_NE(trace.find("users.plist"), std::string::npos) << "the staged file was looked at";
    EXPECT_EQ(trace.find(".quon-"), std::string::npos) << trace;
    EXPECT_EQ(box.read("/run/quon-test/left"), "users.plist\n");
    EXPECT_EQ(box.read("/run/quon-test/installed"), "old");
    EXPECT_TRUE(box.exists(kStagedUserList));
  }
}

// A caller's file-size limit below what the helper writes: the write fails instead of the
// signal ending the helper half-way (status 153), the temporary goes and the old file stays.
// A limit the caller set on the soft side only is raised, and the write goes through.
TEST(HostileCaller, AFileSizeLimitNeverEndsAWriteHalfWay) {
  REQUIRE_SANDBOX();
  const std::string big(4096, 'x');  // eight of the shell's 512-byte blocks
  struct Case {
    const char* name;
    const char* limit;
    std::vector<std::string> args;
    const char* folder;
    const char* written;             // the file the run would write
    std::string after;               // what that file holds afterwards
    std::vector<std::string> names;  // what the folder holds afterwards
    std::size_t launchctls = 0;      // started after the write
  };
  const std::string sshd = fixtureBytes("launchd/com.openssh.sshd.plist");
  ASSERT_GT(sshd.size(), 512u);
  const std::vector<Case> cases = {
      {"users, both limits", "ulimit -f 1", {"users"}, kPppDir, kUserList, "old", {"users.plist"}},
      {"users, the soft limit only",
       "ulimit -S -f 1",
       {"users"},
       kPppDir,
       kUserList,
       big,
       {"users.plist"}},
      {"fileChecks, both limits",
       "ulimit -f 1",
       {"fileChecks", big},
       kSupport,
       kVersion,
       "1.0",
       {"lastVersion.txt", "runOnLion.txt"}},
      {"stopServer, both limits",
       "ulimit -f 1",
       {"stopServer"},
       kLaunchDaemons,
       kL2tp,
       sshd,
       {"com.brindlex.ppp.l2tp.plist"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.mkdir(kPppDir);
    box.write(kUserList, "old", 0600, 0, 10);
    box.write(kStagedUserList, big, 0644, kUser, kUser);
    box.write(kVersion, "1.0");
    box.copyFixture("systemversion/10.7.2.plist", kSystemVersion);
    box.write(kConfig, activeServers({kL2tpId}));
    box.write(kL2tp, sshd);
    RunOptions o;
    o.prefix = c.limit;
    expectQuiet(box.run(c.args, o));
    EXPECT_TRUE(box.read(c.written) == c.after) << "not what it should hold: " << c.written;
    EXPECT_EQ(namesIn(box, c.folder), c.names) << "a temporary is left";
    EXPECT_EQ(callsOf(box.toolCalls(), "/bin/launchctl").size(), c.launchctls);
  }
}

// A caller's CPU-time limit would end a long command ("del-users" on a large tree) half-way:
// with SIGXCPU at the soft limit, SIGKILL at the hard one. The helper, waiting in "directory",
// shows its limit raised as far as the kernel lets root raise it (a hard limit stays where
// root lacks CAP_SYS_RESOURCE, and the soft one goes up to it) and SIGXCPU ignored.
TEST(HostileCaller, ACpuTimeLimitIsRaisedAsFarAsTheKernelAllows) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    const char* limit;
    std::vector<std::string> raised;  // "soft hard" afterwards, either of them
  };
  for (const Case& c : {
           Case{"the soft limit only", "ulimit -S -t 1", {"unlimited unlimited"}},
           Case{"a soft limit below the hard one",
                "ulimit -t 100; ulimit -S -t 1",
                {"100 100", "unlimited unlimited"}},
       }) {
    SCOPED_TRACE(c.name);
    const WaitingHelper h = runWhileTheToolWaits(c.limit, "");
    EXPECT_EQ(h.status, "0\n") << h.log;
    std::vector<std::string> rows;
    for (const std::string& r : c.raised) rows.push_back("Max cpu time " + r + " seconds \n");
    EXPECT_NE(std::find(rows.begin(), rows.end(), h.cpuLimit), rows.end()) << h.cpuLimit;
    EXPECT_TRUE(ignores(h.sigIgn, SIGXCPU)) << h.sigIgn;
    EXPECT_EQ(h.out, "");
  }
}

// Every record of one kind the enrolment stand-in wrote, its first field each.
std::vector<std::string> recordsOf(const Sandbox& box, const std::string& kind) {
  std::vector<std::string> out;
  for (const std::vector<std::string>& r : records(box)) {
    if (r.front() == kind) out.push_back(r.size() > 1 ? r[1] : "");
  }
  return out;
}

// The administrator password is in no environment: not in the helper's own, as /proc shows it
// while the helper waits for the enrolment tool, and not in the tool's, which is the fixed one,
// before and after the tool was given the password through its pipe.
TEST(Secrets, NoEnvironmentHoldsThePassword) {
  REQUIRE_SANDBOX();
  Sandbox box;
  installTool(box);
  setScript(box, {"parent-environ", "environ", kNamePrompt, "read", "out Password:", "read",
                  "parent-environ", "environ", "exit 0"});
  RunOptions o;
  o.env = {"QUON_CALLERS_OWN=1"};
  expectQuiet(box.run(enrol(), o));
  EXPECT_EQ(received(box), (std::vector<std::string>{std::string("read ") + kAdmin,
                                                     std::string("read ") + kPassword}));
  const std::vector<std::string> helper = recordsOf(box, "environ");
  ASSERT_EQ(helper.size(), 2u);
  for (const std::string& environ : helper) {
    EXPECT_NE(environ.find("QUON_CALLERS_OWN=1"), std::string::npos) << "not the helper's";
    EXPECT_EQ(environ.find(kPassword), std::string::npos);
  }
  EXPECT_EQ(recordsOf(box, "own-environ"),
            std::vector<std::string>(2, std::string("PATH=/usr/sbin:/usr/bin:/sbin:/bin") + '\0'));
}

// The helper waits in "directory", started by the front-end or by root, for a caller that asked
// for core files of any size; then root kills it with SIGABRT. Its core limit is 0 and it is not
// dumpable: a tracer of root's without CAP_SYS_PTRACE (for the whole run, so that the helper has
// no capability the tracer lacks) may not attach to it, though it may to the tool, an ordinary
// process of root's. No core file is left in its working folder.
TEST(Secrets, TheHelperIsNotDumpableAndLeavesNoCore) {
  REQUIRE_SANDBOX();
  for (const uid_t realUid : {kUser, uid_t{0}}) {
    SCOPED_TRACE("real uid " + std::to_string(realUid));
    Sandbox box;
    installTool(box);
    setScript(box, {"sleep 60000"});
    box.mkdir("/var/work");
    // Every program without CAP_SYS_PTRACE in its bounding set: the helper, and the tracer.
    const auto withoutPtrace = [](std::vector<std::string> argv) {
      argv.insert(argv.begin(), {"setpriv", "--bounding-set=-sys_ptrace"});
      return argv;
    };
    // The caller's start: in /var/work, core files of any size.
    std::vector<std::string> start = {"env", "-C", "/var/work", "prlimit", "--core=unlimited"};
    for (const std::string& word : withoutPtrace({kHelperInside})) start.push_back(word);
    for (const std::string& word : enrol()) start.push_back(word);
    RunOptions o;
    steps::Step helper = realUid == 0 ? steps::program(start) : steps::programAs(kFrontEnd, start);
    helper.name = "helper";
    helper.background = true;
    helper.mayFail = true;  // SIGABRT ends it
    helper.pidFile = "/run/quon-test/helper.pid";
    helper.out = "/run/quon-test/helper-out";
    helper.errToOut = true;
    o.before.push_back(std::move(helper));
    const auto stub = [](std::vector<std::string> args, const std::string& out) {
      args.insert(args.begin(), kStubInside);
      steps::Step s = steps::program(std::move(args));
      s.out = out;
      return s;
    };
    steps::Step tool = stub({"child-pid", "/run/quon-test/helper.pid"}, "/run/quon-test/tool.pid");
    tool.waitFor = kEnrolmentLog;  // the tool has started
    o.before.push_back(std::move(tool));
    o.before.push_back(stub({"limit", "/run/quon-test/helper.pid", "Max core file size"},
                            "/run/quon-test/core-limit"));
    for (const char* whose : {"helper", "tool"}) {
      steps::Step seize = stub({"seize", "/run/quon-test/" + std::string(whose) + ".pid"},
                               "/run/quon-test/seize-" + std::string(whose));
      seize.argv = withoutPtrace(std::move(seize.argv));
      o.before.push_back(std::move(seize));
    }
    o.before.push_back(stub({"signal", "/run/quon-test/helper.pid", std::to_string(SIGABRT)}, ""));
    steps::Step wait;
    wait.await = "helper";
    o.before.push_back(std::move(wait));
    o.before.push_back(stub({"signal", "/run/quon-test/tool.pid", std::to_string(SIGTERM)}, ""));
    steps::Step left = steps::program({"ls", "-A", "/var/work"});
    left.out = "/run/quon-test/left";
    o.before.push_back(std::move(left));
    const RunResult r = box.runStep(steps::Step{}, o);
    ASSERT_EQ(r.status, 0) << r.log << r.err;
    const steps::StepResult* ended = steps::find(r.steps, "helper");
    ASSERT_NE(ended, nullptr) << r.log;
    EXPECT_EQ(box.read("/run/quon-test/core-limit"), "Max core file size 0 0 bytes \n");
    EXPECT_EQ(box.read("/run/quon-test/seize-helper"), "EPERM\n");
    EXPECT_EQ(box.read("/run/quon-test/seize-tool"), "seized\n")
        << "the tracer could trace nothing";
    EXPECT_EQ(ended->status, 134) << "not ended by SIGABRT";
    EXPECT_EQ(box.read("/run/quon-test/helper-out"), "");
    EXPECT_EQ(box.read("/run/quon-test/left"), "") << "a core file was left";
  }
}

// A small ext4 file system with a share of its blocks kept for root, loop-mounted on the host.
// The mount and the loop device go whatever happens.
class LoopExt4 {
 public:
  // Why it cannot be made here, if it cannot.
  static std::optional<std::string> unavailable() {
    if (::access("/dev/loop-control", F_OK) != 0) return "no loop devices (/dev/loop-control)";
    if (::access("/sbin/mkfs.ext4", X_OK) != 0) return "mkfs.ext4 (e2fsprogs) is not installed";
    if (::access("/sbin/losetup", X_OK) != 0) return "losetup (mount) is not installed";
    return std::nullopt;
  }

  LoopExt4(const std::string& dir, std::uintmax_t bytes, int reservedPercent)
      : image_(dir + "/reserve.img"), mountPoint_(dir + "/reserve") {
    std::filesystem::create_directories(mountPoint_);
    std::ofstream(image_).close();
    std::filesystem::resize_file(image_, bytes);
    check(runOnHost({"mkfs.ext4", "-q", "-F", "-m", std::to_string(reservedPercent), image_}),
          "mkfs.ext4");
    const RunResult loop = runOnHost({"losetup", "--find", "--show", image_});
    if (loop.status != 0) {
      skipReason_ = "no free loop device: " + loop.log;
      return;
    }
    device_ = loop.log.substr(0, loop.log.find('\n'));
    if (!check(runOnHost({"mount", "-t", "ext4", device_, mountPoint_}), "mount")) return;
    mounted_ = true;
  }
  LoopExt4(const LoopExt4&) = delete;
  LoopExt4& operator=(const LoopExt4&) = delete;
  ~LoopExt4() {
    if (mounted_ && runOnHost({"umount", mountPoint_}).status != 0) {
      (void)runOnHost({"umount", "-l", mountPoint_});
    }
    if (!device_.empty()) (void)runOnHost({"losetup", "-d", device_});
  }

  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& skipReason() const { return skipReason_; }
  [[nodiscard]] const std::string& mountPoint() const { return mountPoint_; }

  // Fills the file system as `uid` would, until the kernel says it is full for that user.
  void fillAs(uid_t uid) const {
    const std::string filler = mountPoint_ + "/filler";
    std::ofstream(filler).close();
    ASSERT_EQ(::chown(filler.c_str(), uid, uid), 0);
    const std::string id = std::to_string(uid);
    (void)runOnHost({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "dd",
                     "if=/dev/zero", "of=" + filler, "bs=64k", "status=none"});
    ASSERT_EQ(runOnHost({"sync", "-f", filler}).status, 0);
  }

  struct Free {
    std::uint64_t forUsers;
    std::uint64_t forRoot;
  };
  [[nodiscard]] Free free() const {
    struct statvfs fs {};
    EXPECT_EQ(::statvfs(mountPoint_.c_str(), &fs), 0);
    return {fs.f_bavail * fs.f_frsize, fs.f_bfree * fs.f_frsize};
  }

 private:
  static bool check(const RunResult& r, const char* what) {
    EXPECT_EQ(r.status, 0) << what << ": " << r.log;
    return r.status == 0;
  }
  std::string image_;
  std::string mountPoint_;
  std::string device_;
  std::string skipReason_;
  bool mounted_ = false;
};

// Where only root's reserve is left free, a staged file is not installed: the blocks the file
// system keeps for root are never spent on the caller's behalf.
TEST(HostileCaller, RootsReserveIsNeverSpentOnAStagedFile) {
  REQUIRE_SANDBOX();
  if (const auto reason = LoopExt4::unavailable()) GTEST_SKIP() << *reason;
  constexpr std::size_t kStagedBytes = 256 << 10;
  Sandbox box;
  // Half of it root's: once the user has filled what it may, only the reserve is free.
  LoopExt4 ppp(box.root(), 16u << 20, 50);
  if (!ppp.skipReason().empty()) GTEST_SKIP() << ppp.skipReason();
  ASSERT_TRUE(ppp.mounted());
  { std::ofstream(ppp.mountPoint() + "/users.plist") << "old"; }
  ASSERT_EQ(::chmod((ppp.mountPoint() + "/users.plist").c_str(), 0600), 0);
  ppp.fillAs(kUser);
  const LoopExt4::Free free = ppp.free();
  ASSERT_LT(free.forUsers, kStagedBytes) << "the user could not fill the file system";
  ASSERT_GT(free.forRoot, 4 * kStagedBytes) << "no reserve left for root";

  box.write(kStagedUserList, std::string(kStagedBytes, 'x'), 0644, kUser, kUser);
  RunOptions o;
  o.bwrapArgs = {"--bind", ppp.mountPoint(), kPppDir};
  expectQuiet(box.run({"users"}, o));
  EXPECT_TRUE(testing_support::readFile(ppp.mountPoint() + "/users.plist") == "old")
      << "the staged list was installed";
  EXPECT_TRUE(box.exists(kStagedUserList));
  EXPECT_EQ(testing_support::namesIn(ppp.mountPoint()),
            (std::vector<std::string>{"filler", "lost+found", "users.plist"}));
}

// A shell ignores SIGINT and SIGQUIT for what it runs in the background; a terminal's job has
// them at their default.
constexpr const char* kDefaultSignals = "env --default-signal=INT,QUIT,HUP ";

// Six "users" runs of the caller's, started at once, each with the same 16 MiB list to copy
// onto a 64 MiB file system that keeps 5% for root. `meanwhile` runs as root once the first
// temporary exists ($helpers holds the helpers' pids). What the temporaries' counter saw is in
// /run/quon-test/count, each run's status in /run/quon-test/status.N.
RunResult runSixUsersAtOnce(Sandbox& box, const LoopExt4& ppp, const std::string& meanwhile) {
  box.write(kStagedUserList, std::string(std::size_t{16} << 20, 'x'), 0644, kUser, kUser);
  RunOptions o;
  o.bwrapArgs = {"--bind", ppp.mountPoint(), kPppDir};
  o.timeout = std::chrono::seconds(120);
  return box.shell(fill(R"sh(state=/run/quon-test
@AS_USER@/bin/quon-stub count-temporaries @PPP@ $state/seen $state/stop >$state/count &
counter=$!
while [ ! -e $state/stop.watching ]; do sleep 0.01; done
helpers=
for i in 1 2 3 4 5 6; do
  (while [ ! -e $state/go ]; do :; done
   exec @DEFAULT_SIGNALS@@AS_FRONT_END@@HELPER@ users >$state/out.$i 2>&1) &
  helpers="$helpers $!"
done
touch $state/go
i=0; while [ ! -e $state/seen ] && [ $i -lt 2000 ]; do sleep 0.005; i=$((i+1)); done
@MEANWHILE@
i=0; for pid in $helpers; do i=$((i+1)); wait $pid; echo $? >$state/status.$i; done
touch $state/stop
wait $counter
)sh",
                        {{"AS_USER", kAsUser},
                         {"AS_FRONT_END", kAsFrontEnd},
                         {"HELPER", kHelperInside},
                         {"PPP", kPppDir},
                         {"DEFAULT_SIGNALS", kDefaultSignals},
                         {"MEANWHILE", meanwhile}}),
                   std::nullopt, o);
}

// The installs copy one at a time, each measured against what the one before left: six runs
// at once never hold more than one temporary, and never reach into root's reserve.
TEST(HostileCaller, ConcurrentInstallsCopyOneAtATime) {
  REQUIRE_SANDBOX();
  if (const auto reason = LoopExt4::unavailable()) GTEST_SKIP() << *reason;
  Sandbox box;
  LoopExt4 ppp(box.root(), 64u << 20, 5);
  if (!ppp.skipReason().empty()) GTEST_SKIP() << ppp.skipReason();
  ASSERT_TRUE(ppp.mounted());
  const RunResult r = runSixUsersAtOnce(box, ppp, "");
  ASSERT_FALSE(r.timedOut) << r.log;
  ASSERT_EQ(r.status, 0) << r.log << r.err;
  EXPECT_EQ(box.read("/run/quon-test/count"), "max 1 left 0\n");
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(box.read("/run/quon-test/status." + std::to_string(i)), "0\n");
    EXPECT_EQ(box.read("/run/quon-test/out." + std::to_string(i)), "");
  }
  EXPECT_EQ(testing_support::namesIn(ppp.mountPoint()),
            (std::vector<std::string>{"lost+found", "users.plist"}));
  EXPECT_EQ(std::filesystem::file_size(ppp.mountPoint() + "/users.plist"), 16u << 20);
  EXPECT_GT(ppp.free().forUsers, 0u) << "root's reserve was spent";
}

// ^C from the caller's terminal to all six in the middle of a copy: each temporary goes with
// its helper, and root's reserve is left as it was.
TEST(HostileCaller, ControlCInTheMiddleOfConcurrentCopiesLeavesNoTemporary) {
  REQUIRE_SANDBOX();
  if (const auto reason = LoopExt4::unavailable()) GTEST_SKIP() << *reason;
  Sandbox box;
  LoopExt4 ppp(box.root(), 64u << 20, 5);
  if (!ppp.skipReason().empty()) GTEST_SKIP() << ppp.skipReason();
  ASSERT_TRUE(ppp.mounted());
  const LoopExt4::Free before = ppp.free();
  const RunResult r = runSixUsersAtOnce(box, ppp, "kill -INT $helpers");
  ASSERT_FALSE(r.timedOut) << r.log;
  ASSERT_EQ(r.status, 0) << r.log << r.err;
  const std::string count = box.read("/run/quon-test/count").value_or("");
  EXPECT_TRUE(count == "max 1 left 0\n") << count;
  int interrupted = 0;
  for (int i = 1; i <= 6; ++i) {
    const std::string status = box.read("/run/quon-test/status." + std::to_string(i)).value_or("");
    EXPECT_TRUE(status == "0\n" || status == "130\n") << i << ": " << status;
    interrupted += status == "130\n" ? 1 : 0;
  }
  EXPECT_GT(interrupted, 0) << "no run was interrupted";
  for (const std::string& name : testing_support::namesIn(ppp.mountPoint())) {
    EXPECT_TRUE(name == "lost+found" || name == "users.plist") << name << " was left";
  }
  const LoopExt4::Free after = ppp.free();
  EXPECT_GT(after.forUsers, 0u) << "root's reserve was spent";
  const std::uint64_t installed =
      std::filesystem::exists(ppp.mountPoint() + "/users.plist")
          ? std::filesystem::file_size(ppp.mountPoint() + "/users.plist")
          : 0;
  EXPECT_GE(after.forUsers + installed, before.forUsers - (1u << 20))
      << "blocks stayed taken with no file to show for them";
}

// ^C, ^\ and a hang-up while one run copies (held by strace at its copy's fsync): the temporary
// goes and the run ends by that signal (as strace saw it end); the installed list and the
// staged file stay.
TEST(HostileCaller, EachEndingSignalInTheMiddleOfACopyRemovesTheTemporary) {
  REQUIRE_STRACE();
  for (const int sig : {SIGINT, SIGQUIT, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    Sandbox box;
    box.mkdir(kPppDir);
    box.write(kUserList, "old list", 0600);
    box.write(kStagedUserList, std::string(std::size_t{1} << 20, 'x'), 0644, kUser, kUser);
    // The tracer starts the helper as the front-end does, with the signals at their default as
    // a terminal's job has them; the helper is its only child.
    RunOptions o;
    steps::Step tracer = steps::program(
        {"strace", "-f", "-q", "-o", "/run/quon-test/trace", "-e", "trace=fsync", "-e",
         "inject=fsync:delay_enter=1000000:when=1", "env", "--default-signal=INT,QUIT,HUP",
         "setpriv", "--ruid=1000", "--euid=0", "--clear-groups", kHelperInside, "users"});
    tracer.name = "tracer";
    tracer.env = {"LSAN_OPTIONS=detect_leaks=0"};  // no leak check under a tracer
    tracer.background = true;
    tracer.mayFail = true;
    tracer.pidFile = "/run/quon-test/tracer.pid";
    tracer.out = "/run/quon-test/out";
    tracer.errToOut = true;
    o.before.push_back(std::move(tracer));
    // Once its copy's temporary is there, the signal goes to the helper.
    steps::Step copying = steps::program({kStubInside, "await-entry", kPppDir, ".quon-", ""});
    copying.mayFail = true;  // the checks below tell
    o.before.push_back(std::move(copying));
    steps::Step helper = steps::program({kStubInside, "child-pid", "/run/quon-test/tracer.pid"});
    helper.out = "/run/quon-test/helper.pid";
    o.before.push_back(std::move(helper));
    o.before.push_back(
        steps::program({kStubInside, "signal", "/run/quon-test/helper.pid", std::to_string(sig)}));
    steps::Step wait;
    wait.await = "tracer";
    o.before.push_back(std::move(wait));
    const RunResult r = box.runStep(steps::Step{}, o);
    ASSERT_FALSE(r.timedOut) << r.log;
    ASSERT_EQ(r.status, 0) << r.log << r.err;
    // How each traced process ended, as strace tells it ("+++ exited with 0 +++").
    std::string ended;
    std::istringstream trace(box.read("/run/quon-test/trace").value_or(""));
    for (std::string line; std::getline(trace, line);) {
      const std::size_t from = line.find("+++ "), to = line.rfind(" +++");
      if (from != std::string::npos && to != std::string::npos && to > from) {
        ended += line.substr(from, to + 4 - from) + "\n";
      }
    }
    EXPECT_EQ(ended, std::string("+++ killed by SIG") + sigabbrev_np(sig) + " +++\n");
    EXPECT_EQ(box.read("/run/quon-test/out"), "");
    EXPECT_EQ(namesIn(box, kPppDir), std::vector<std::string>{"users.plist"});
    EXPECT_TRUE(box.read(kUserList) == "old list") << "the staged list was installed";
    EXPECT_TRUE(box.exists(kStagedUserList));
  }
}

// A lock anyone may take, such as one on the destination folder, holds no install back.
TEST(HostileCaller, ALockOfTheCallersOnThePppFolderDelaysNoInstall) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.mkdir(kPppDir);
  box.write(kStagedUserList, "new list", 0644, kUser, kUser);
  RunOptions o;
  steps::Step holder = steps::programAs(
      steps::user(kUser), {kStubInside, "hold-lock", kPppDir, "/run/quon-test/locked"});
  holder.name = "holder";
  holder.background = true;
  holder.mayFail = true;  // stopped once the run is over
  o.before.push_back(std::move(holder));
  steps::Step stop;
  stop.stop = "holder";
  o.after.push_back(std::move(stop));
  o.settleExcept = {"quon-stub"};  // the holder holds on until it is stopped
  steps::Step helper = steps::programAs(kFrontEnd, {"timeout", "20", kHelperInside, "users"});
  helper.waitFor = "/run/quon-test/locked";
  const RunResult r = box.runStep(std::move(helper), o);
  ASSERT_FALSE(r.timedOut) << r.log;
  EXPECT_TRUE(box.exists("/run/quon-test/locked")) << "the caller's lock was never taken";
  EXPECT_EQ(r.status, 0) << "124: the install waited for the lock";
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(box.read(kUserList), "new list");
}

}  // namespace
}  // namespace e2e
