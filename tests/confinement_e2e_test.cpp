// The commands that start no program, seen from outside: each restricts itself with Landlock and
// its system-call filter before it changes anything, and still does its job where the kernel
// refuses either.
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "tracer.h"

namespace e2e {
namespace {

// Something for each command to change: staged files, an installed user list, old folders.
void setUpWork(Sandbox& box, const std::string& word) {
  if (word != "createSupportFolder") box.mkdir(kSupport);
  box.copyFixture("systemversion/10.7.2.plist", kSystemVersion);
  for (const char* staged :
       {kStagedUserList, kStagedChapSecrets, kStagedConfig, kStagedL2tp, kStagedPptp}) {
    box.write(staged, "<plist><dict/></plist>");
  }
  box.mkdir(kPppDir);
  box.write(kUserList, "<plist><dict/></plist>", 0640);  // neither shown nor hidden
  box.mkdir(std::string(kOldStartupItem) + "/Resources");
}

const std::vector<std::vector<std::string>> kCommandsInProcess = {{"createSupportFolder"},
                                                                  {"fileChecks", "1.0"},
                                                                  {"del-oldstartup"},
                                                                  {"users"},
                                                                  {"show"},
                                                                  {"hide"},
                                                                  {"remote-access"},
                                                                  {"copystartup"},
                                                                  {"del-users"},
                                                                  {"keychain", "s3cret"},
                                                                  {"delvpnkey"},
                                                                  {"uninstall"}};

TEST(Confinement, EachCommandRestrictsItselfBeforeItsFirstChange) {
  REQUIRE_SANDBOX();
  for (const std::vector<std::string>& args : kCommandsInProcess) {
    SCOPED_TRACE(args[0]);
    Sandbox box;
    setUpWork(box, args[0]);
    RunOptions o;
    o.wrapper = {"strace",
                 "-f",
                 "-qq",
                 "-o",
                 "/run/quon-test/confine.trace",
                 "-e",
                 "trace=%file,%desc,landlock_restrict_self,seccomp"};
    o.env.emplace_back("LSAN_OPTIONS=detect_leaks=0");  // the leak check cannot run under strace
    (void)box.run(args, o);
    const std::string trace = box.read("/run/quon-test/confine.trace").value_or("");
    std::istringstream lines(trace);
    std::string line;
    // Each process on its own: what a child restricted (the parse child) does not count for
    // its parent. The first process is strace's own until it executes the helper.
    struct Process {
      bool landlock = false;
      bool filter = false;
    };
    std::map<std::string, Process> processes;
    std::string helper;
    bool changed = false;
    while (std::getline(lines, line)) {
      const std::string pid = line.substr(0, line.find(' '));
      if (line.find("execve(") != std::string::npos) {
        if (helper.empty()) helper = pid;
        continue;
      }
      Process& p = processes[pid];
      if (line.find("landlock_restrict_self(") != std::string::npos) {
        EXPECT_NE(line.find("= 0"), std::string::npos) << line;
        p.landlock = true;
      } else if (line.find("seccomp(SECCOMP_SET_MODE_FILTER") != std::string::npos) {
        EXPECT_NE(line.find("= 0"), std::string::npos) << line;
        EXPECT_TRUE(p.landlock) << "the filter came before Landlock: " << line;
        p.filter = true;
      } else if (changesFiles(line) && line.find("/dev/null") == std::string::npos) {
        if (!p.landlock || !p.filter) ADD_FAILURE() << "changed before it was restricted: " << line;
        changed = true;
      }
    }
    EXPECT_TRUE(processes[helper].landlock && processes[helper].filter) << trace;
    // "delvpnkey" finds no item to delete; every other command has work here.
    EXPECT_TRUE(changed || args[0] == "delvpnkey") << "the command changed nothing";
  }
}

// A kernel, or a container's policy, that refuses Landlock, seccomp or both costs no work: every
// command still does its job, with the status it has unconfined.
TEST(Confinement, ARefusedRestrictionLosesNoWork) {
  REQUIRE_SANDBOX();
  struct Job {
    std::vector<std::string> args;
    std::function<bool(const Sandbox&)> done;
    int status = 0;
  };
  const auto modeIs = [](const char* path, const char* mode) {
    return [=](const Sandbox& box) { return ownerAndMode(box.host(path)).ends_with(mode); };
  };
  const Job jobs[] = {
      {{"createSupportFolder"}, [](const Sandbox& b) { return b.exists(kSupport); }},
      {{"fileChecks", "1.0"}, [](const Sandbox& b) { return b.read(kVersion) == "1.0"; }},
      {{"del-oldstartup"}, [](const Sandbox& b) { return !b.exists(kOldStartupItem); }},
      {{"users"},
       [](const Sandbox& b) { return b.exists(kChapSecrets) && !b.exists(kStagedUserList); }},
      {{"show"}, modeIs(kUserList, " 0644")},
      {{"hide"}, modeIs(kUserList, " 0600")},
      {{"remote-access"}, [](const Sandbox& b) { return b.exists(kConfig); }},
      {{"copystartup"}, [](const Sandbox& b) { return b.exists(kL2tp) && b.exists(kPptp); }},
      {{"del-users"}, [](const Sandbox& b) { return !b.exists(kPppDir); }},
      {{"keychain", "s3cret"}, [](const Sandbox& b) { return b.exists(kStore); }},
      {{"delvpnkey"}, [](const Sandbox&) { return true; }, 255},  // no item to delete
      {{"uninstall"}, [](const Sandbox& b) { return !b.exists(kPppDir); }, 255},  // no item
  };
  const std::vector<std::vector<std::string>> refusals = {{"landlock_create_ruleset"},
                                                          {"landlock_restrict_self"},
                                                          {"seccomp"},
                                                          {"landlock_create_ruleset", "seccomp"}};
  for (const std::vector<std::string>& refused : refusals) {
    for (const Job& job : jobs) {
      SCOPED_TRACE(job.args[0] + " with " + refused[0] + (refused.size() > 1 ? " and " : "") +
                   (refused.size() > 1 ? refused[1] : "") + " refused");
      Sandbox box;
      std::filesystem::copy_file(QUON_DENY_CALL_BINARY, box.host("/bin/quon-deny-call"));
      setUpWork(box, job.args[0]);
      RunOptions o;
      for (const std::string& call : refused) {
        o.wrapper.insert(o.wrapper.end(), {"/bin/quon-deny-call", call, "EPERM"});
      }
      const RunResult r = box.run(job.args, o);
      EXPECT_EQ(r.status, job.status);
      EXPECT_TRUE(r.out.empty() && r.err.empty()) << r.out << r.err;
      EXPECT_TRUE(job.done(box));
    }
  }
}

}  // namespace
}  // namespace e2e
