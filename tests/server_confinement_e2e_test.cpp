// The service commands, seen through strace: a confined worker makes every change, the
// unconfined helper starts the tools in the documented order, and a worker that cannot be made
// or dies costs no tool and rewrites no list.
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "tracer.h"

namespace e2e {
namespace {

constexpr const char* kTrace = "/run/quon-test/server.trace";

// What one traced process did: before its exec (a tool's start), or all its life.
struct Process {
  std::string parent;              // the process that forked it
  std::string program;             // what it executed, if anything
  const char* renaming = nullptr;  // the list it is renaming over, while the call is under way
  bool loadingFilter = false;      // in a seccomp call that loads a filter
  bool landlocked = false;
  bool filtered = false;
  bool restrictedBeforeExec = false;
  std::vector<std::string> changesBeforeConfined;
  int changes = 0;
};

struct Trace {
  std::string helper;  // the process strace started
  std::map<std::string, Process> processes;
  // In the order strace saw them: "change PATH" for a rename of a launch-daemon list, "start
  // PROGRAM ARG..." for a tool's exec, "read PATH" for a list opened to be read.
  std::vector<std::string> events;
  std::string text;
};

std::string callName(const std::string& rest) {
  if (rest.starts_with("<... ")) return rest.substr(5, rest.find(' ', 5) - 5);
  return rest.substr(0, rest.find('('));
}

// The quoted strings of an execve line: the program and its arguments.
std::string execLine(const std::string& rest) {
  std::string out;
  const std::size_t argsAt = rest.find('[');
  const std::size_t argsEnd = rest.find(']', argsAt);
  for (std::size_t q = rest.find('"', argsAt); q < argsEnd; q = rest.find('"', q + 1)) {
    const std::size_t end = rest.find('"', q + 1);
    out += (out.empty() ? "" : " ") + rest.substr(q + 1, end - q - 1);
    q = end;
  }
  return out;
}

const char* listIn(const std::string& rest) {
  for (const char* list : {kL2tp, kPptp}) {
    const std::string name = std::string(list).substr(std::string(list).rfind('/') + 1);
    if (rest.find(name + "\"") != std::string::npos) return list;
  }
  return nullptr;
}

Trace parse(const std::string& text) {
  Trace t;
  t.text = text;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string pid = line.substr(0, line.find(' '));
    const std::string rest = line.substr(line.find_first_not_of(' ', pid.size()));
    if (t.helper.empty()) t.helper = pid;
    Process& p = t.processes[pid];
    const std::string name = callName(rest);
    const std::size_t equals = rest.rfind(" = ");
    const std::string result = equals == std::string::npos ? "" : rest.substr(equals + 3);
    if ((name == "clone" || name == "clone3" || name == "fork" || name == "vfork") &&
        !result.empty() && result[0] != '-' && result[0] != '?') {
      t.processes[result.substr(0, result.find(' '))].parent = pid;
      continue;
    }
    if (!p.program.empty()) continue;  // a tool, on its own
    // A tool's start counts from the entry of its exec, where strace lets go of it (-b execve:
    // a sanitized stand-in cannot check for leaks under a tracer). The helper's spawn waits
    // until then.
    if (name == "execve" && pid != t.helper && rest.find('[') != std::string::npos) {
      p.program = execLine(rest);
      p.restrictedBeforeExec = p.landlocked || p.filtered;
      t.events.push_back("start " + p.program);
      continue;
    }
    if (name == "landlock_restrict_self" && result.starts_with("0")) p.landlocked = true;
    if (name == "seccomp")
      p.loadingFilter = rest.find("SECCOMP_SET_MODE_FILTER") != std::string::npos ||
                        (rest.starts_with("<... ") && p.loadingFilter);
    if (p.loadingFilter && result.starts_with("0")) p.filtered = true;
    const bool opensList =
        name == "openat" && listIn(rest) && rest.find("O_PATH") == std::string::npos;
    if (opensList && !changesFiles(line)) t.events.push_back("read " + std::string(listIn(rest)));
    // A rename another process interrupted ends on a line of its own, without the names.
    if (name.starts_with("rename") && listIn(rest)) p.renaming = listIn(rest);
    if (name.starts_with("rename") && p.renaming && result.starts_with("0")) {
      t.events.push_back("change " + std::string(p.renaming));
      p.renaming = nullptr;
    }
    if (!changesFiles(line) || rest.find("/dev/null") != std::string::npos) continue;
    ++p.changes;
    if (!(p.landlocked && p.filtered)) p.changesBeforeConfined.push_back(line);
  }
  // A list is opened more than once for one step (its checks, then its bytes).
  t.events.erase(std::unique(t.events.begin(), t.events.end()), t.events.end());
  return t;
}

Trace traced(Sandbox& box, const std::vector<std::string>& args,
             const std::vector<std::string>& inject = {}) {
  std::vector<std::string> strace = {"strace",
                                     "-f",
                                     "-b",
                                     "execve",
                                     "-qq",
                                     "-s",
                                     "256",
                                     "-o",
                                     kTrace,
                                     "-e",
                                     "trace=%file,%desc,%process,landlock_restrict_self,seccomp"};
  for (const std::string& i : inject) {
    strace.push_back("-e");
    strace.push_back(i);
  }
  expectQuiet(box.run(args, underTracer(strace, RunOptions{})));
  return parse(box.read(kTrace).value_or(""));
}

// Both services listed, both lists there: work for every step.
void setUpBoth(Sandbox& box) {
  box.write(kConfig, activeServers({kL2tpId, kPptpId}));
  box.copyFixture("launchd/com.openssh.sshd.plist", kL2tp);
  box.copyFixture("launchd/sampled.plist", kPptp);
  box.mkdir(std::string(kOldStartupItem) + "/Resources");
}

TEST(ServerConfinement, EveryProcessThatChangesFilesIsConfinedAndTheToolsAreNot) {
  REQUIRE_SANDBOX();
  for (const char* word : {"startServer", "stopServer", "stopServerOld"}) {
    SCOPED_TRACE(word);
    Sandbox box;
    setUpBoth(box);
    const Trace t = traced(box, {word});
    int changes = 0;
    int tools = 0;
    for (const auto& [pid, p] : t.processes) {
      changes += p.changes;
      for (const std::string& line : p.changesBeforeConfined)
        ADD_FAILURE() << "changed before it was confined both ways: " << line;
      if (p.program.empty()) continue;
      ++tools;
      EXPECT_EQ(p.parent, t.helper) << p.program;
      EXPECT_FALSE(p.restrictedBeforeExec) << p.program;
    }
    const Process& helper = t.processes.at(t.helper);
    EXPECT_FALSE(helper.landlocked || helper.filtered);
    EXPECT_EQ(helper.changes, 0);
    EXPECT_GT(changes, 0);
    EXPECT_EQ(tools, word == std::string("stopServer") ? 3 : 2) << t.text;
    for (const ToolCall& c : box.toolCalls()) EXPECT_EQ(c.seccomp, "0") << c.program;
  }
}

std::string start(const char* tool, std::initializer_list<const char*> args) {
  std::string out = std::string("start ") + tool;
  for (const char* a : args) out += std::string(" ") + a;
  return out;
}
std::string read(const char* list) { return std::string("read ") + list; }
std::string change(const char* list) { return std::string("change ") + list; }

struct Order {
  const char* word;
  std::vector<std::string> events;
};

const Order kOrders[] = {
    {"startServer",
     {read(kL2tp), change(kL2tp), start("/bin/launchctl", {"load", "-w", kL2tp}), read(kPptp),
      change(kPptp), start("/bin/launchctl", {"load", "-w", kPptp})}},
    {"stopServer",
     {start("/usr/sbin/sysctl", {"-w", "net.inet.ip.forwarding=0"}),
      start("/bin/launchctl", {"unload", "-w", kL2tp}), read(kL2tp), change(kL2tp),
      start("/bin/launchctl", {"unload", "-w", kPptp}), read(kPptp), change(kPptp)}},
    {"stopServerOld",
     {start("/usr/sbin/sysctl", {"-w", "net.inet.ip.forwarding=0"}),
      start("/usr/bin/killall", {"-u", "root", "vpnd"})}},
};

// Each list is written before its pause and load, the next one read only after that load has
// started; each unload is started before its list is read and written.
TEST(ServerConfinement, TheWorkerAndTheParentKeepTheDocumentedOrder) {
  REQUIRE_SANDBOX();
  for (const Order& o : kOrders) {
    SCOPED_TRACE(o.word);
    Sandbox box;
    setUpBoth(box);
    const Trace t = traced(box, {o.word});
    EXPECT_EQ(t.events, o.events) << t.text;
    EXPECT_EQ(box.exists(kOldStartupItem), o.word != std::string("stopServerOld"));
  }
}

// The tools of a run without the worker's changes: the same tools, in the same order.
std::vector<std::string> startsOf(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const std::string& e : events) {
    if (e.starts_with("start ")) out.push_back(e);
  }
  return out;
}

// No worker (its fork refused), or one killed at its first or second list rewrite: the lists
// it had not rewritten are left byte for byte, the old startup item stays, and every tool
// still starts in order, each once, from the helper itself.
TEST(ServerConfinement, WithoutAWorkerTheListsStayAndTheToolsStillStartInOrder) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    std::string inject;
    int rewritten;  // lists the worker rewrote before it died
  };
  for (const Case& c :
       {Case{"no worker", "inject=clone:error=EAGAIN:when=1", 0},
        Case{"killed at its first rewrite", "inject=renameat:signal=SIGKILL:when=1", 0},
        Case{"killed at its second", "inject=renameat:signal=SIGKILL:when=2", 1}}) {
    for (const Order& o : kOrders) {
      SCOPED_TRACE(std::string(c.name) + ", " + o.word);
      Sandbox box;
      setUpBoth(box);
      const std::string l2tp = *box.read(kL2tp);
      const std::string pptp = *box.read(kPptp);
      const Trace t = traced(box, {o.word}, {c.inject});
      EXPECT_EQ(startsOf(t.events), startsOf(o.events)) << t.text;
      for (const auto& [pid, p] : t.processes) {
        if (!p.program.empty()) {
          EXPECT_EQ(p.parent, t.helper) << p.program;
        }
      }
      const bool listsTouched = o.word != std::string("stopServerOld");
      EXPECT_EQ(std::count(t.events.begin(), t.events.end(), change(kL2tp)),
                listsTouched ? c.rewritten : 0);
      EXPECT_EQ(std::count(t.events.begin(), t.events.end(), change(kPptp)), 0);
      if (c.rewritten == 0) {
        EXPECT_EQ(*box.read(kL2tp), l2tp);
      }
      EXPECT_EQ(*box.read(kPptp), pptp);
      if (!listsTouched && c.inject.find("clone") != std::string::npos) {
        EXPECT_TRUE(box.exists(kOldStartupItem));
      }
    }
  }
}

}  // namespace
}  // namespace e2e
