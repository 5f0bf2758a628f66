// A scripted session of the front-end against the real helper, inside the test sandbox. Each
// step prints the command line, the exit status, what changed on disk, which tools were
// started with which arguments, and ip_forward.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plist_equal.h"
#include "sandbox.h"
#include "snapshot.h"

namespace {

using e2e::RunOptions;
using e2e::RunResult;
using e2e::Sandbox;

constexpr const char* kConfig =
    "/Library/Preferences/SystemConfiguration/com.apple.RemoteAccessServers.plist";
constexpr const char* kL2tp = "/Library/LaunchDaemons/com.brindlex.ppp.l2tp.plist";
constexpr const char* kPptp = "/Library/LaunchDaemons/com.brindlex.ppp.pptp.plist";

bool colour = false;
std::string bold(const std::string& s) { return colour ? "\033[1m" + s + "\033[0m" : s; }
std::string dim(const std::string& s) { return colour ? "\033[2m" + s + "\033[0m" : s; }
std::string green(const std::string& s) { return colour ? "\033[32m" + s + "\033[0m" : s; }
std::string red(const std::string& s) { return colour ? "\033[31m" + s + "\033[0m" : s; }

std::string userName(uid_t uid) {
  switch (uid) {
    case 0: return "root";
    case e2e::kUser: return "alice";
    case e2e::kOtherUser: return "mallory";
    default: return std::to_string(uid);
  }
}

// The "Disabled" value of a launch-daemon list, for the changes of the service commands.
std::string disabledOf(const std::string& hostPath) {
  std::unique_ptr<void, decltype(&plist_free)> p(e2e::parsePlistFile(hostPath), &plist_free);
  if (!p || plist_get_node_type(p.get()) != PLIST_DICT) return "";
  const plist_t d = plist_dict_get_item(p.get(), "Disabled");
  if (d == nullptr) return "no Disabled key";
  if (plist_get_node_type(d) != PLIST_BOOLEAN) return "Disabled is no boolean";
  uint8_t v = 0;
  plist_get_bool_val(d, &v);
  return v ? "Disabled = true" : "Disabled = false";
}

class Session {
 public:
  Session() : box_(Sandbox::Options{.wheelGroup = true, .tmpOnOtherFs = true}) {}

  void heading(const std::string& title) {
    std::printf("\n%s\n", bold("── " + std::to_string(++step_) + ". " + title + " ").c_str());
  }
  void say(const std::string& text) { std::printf("   %s\n", text.c_str()); }

  Sandbox& box() { return box_; }

  // Runs the helper as the front-end does and prints what happened.
  RunResult helper(const std::vector<std::string>& args, std::vector<std::string> shown = {}) {
    if (shown.empty()) shown = args;
    std::string line = "$ quon-helper";
    for (const std::string& a : shown) line += " " + (a.empty() ? std::string("''") : a);
    std::printf("\n   %s   %s\n", bold(line).c_str(),
                dim("(real uid " + std::to_string(e2e::kUser) + " alice, effective uid 0)").c_str());

    const e2e::Snapshot before = e2e::snapshot(box_);
    box_.clearToolCalls();
    RunOptions options;
    options.before = "echo " + forward_ + " >/proc/sys/net/ipv4/ip_forward\n/bin/quon-stub start";
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = box_.run(args, options);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const bool quiet = r.out.empty() && r.err.empty();
    char took[32];
    std::snprintf(took, sizeof took, "%.2f s", seconds);
    std::printf("   exit status %s, %s, %s\n",
                (r.status == 0 ? green("0") : red(std::to_string(r.status))).c_str(),
                quiet ? "printed nothing" : red("PRINTED OUTPUT").c_str(), took);
    if (!quiet) std::printf("%s%s", r.out.c_str(), r.err.c_str());
    printForwarding(r.ipForward);
    printTools();
    printChanges(before, e2e::snapshot(box_));
    return r;
  }

 private:
  void printForwarding(const std::string& after) {
    if (after == forward_) {
      std::printf("   ip_forward stays %s\n", after.c_str());
    } else {
      std::printf("   ip_forward %s → %s\n", forward_.c_str(), bold(after).c_str());
    }
    forward_ = after;
  }

  void printTools() {
    std::vector<e2e::ToolCall> calls = box_.toolCalls();
    int64_t origin = 0;
    if (!calls.empty() && calls.front().program == "/bin/quon-stub") {
      origin = calls.front().ns;
      calls.erase(calls.begin());
    }
    if (calls.empty()) {
      std::printf("   started no tool\n");
      return;
    }
    std::printf("   started:\n");
    for (const e2e::ToolCall& c : calls) {
      std::string line = c.program;
      for (const std::string& a : c.args) line += " " + a;
      char at[32];
      std::snprintf(at, sizeof at, "+%.2fs", static_cast<double>(c.ns - origin) / 1e9);
      std::printf("     %s  %s  %s\n", dim(at).c_str(), line.c_str(),
                  dim("as " + userName(c.ruid) + "/" + userName(c.euid)).c_str());
    }
  }

  void printChanges(const e2e::Snapshot& before, const e2e::Snapshot& after) {
    const std::vector<e2e::Change> changes = e2e::diff(before, after);
    if (changes.empty()) {
      std::printf("   changed nothing on disk\n");
      return;
    }
    std::printf("   on disk:\n");
    for (const e2e::Change& c : changes) {
      std::string detail;
      if (c.path.ends_with(".plist") && c.path.starts_with("/Library/LaunchDaemons/")) {
        const std::string now = disabledOf(box_.host(c.path));
        if (!now.empty()) detail = "  " + dim("(" + now + ")");
      }
      const std::string was = c.was ? e2e::describe(*c.was, true) : "";
      const std::string now = c.now ? e2e::describe(*c.now, true) : "";
      if (!c.was) {
        std::printf("     %s %s  %s%s\n", green("+").c_str(), c.path.c_str(), now.c_str(),
                    detail.c_str());
      } else if (!c.now) {
        std::printf("     %s %s  %s\n", red("-").c_str(), c.path.c_str(), dim(was).c_str());
      } else {
        std::printf("     ~ %s  %s%s\n", c.path.c_str(),
                    was == now ? ("rewritten, " + now).c_str() : (was + " → " + now).c_str(),
                    detail.c_str());
      }
    }
  }

  Sandbox box_;
  std::string forward_ = "0";
  int step_ = 0;
};

void run() {
  std::printf("%s\n", bold("quon-helper: a session of the front-end, in a sandbox").c_str());
  std::printf("%s\n", dim("Every path below is inside a throw-away sandbox; nothing on this "
                          "machine changes.").c_str());
  Session s;
  Sandbox& box = s.box();

  s.heading("The system as an administrator left it");
  box.copyFixture("ras/com.apple.RemoteAccessServers.vpnd5-template.plist", kConfig);
  box.copyFixture("launchd/com.openssh.sshd.plist", kL2tp);
  box.copyFixture("launchd/sampled.plist", kPptp);
  box.write("/Library/StartupItems/Quon/Quon", "#!/bin/sh\n", 0755);
  box.write("/Library/StartupItems/Quon/StartupParameters.plist", "{}\n");
  s.say("The remote-access configuration lists L2TP and PPTP as active servers;");
  s.say("both launch daemons are installed; an old startup item is still there.");

  s.heading("A word that is no command does nothing");
  s.helper({"StartServer"});

  s.heading("Start the VPN server");
  s.say("Forwarding on, then for L2TP and PPTP in turn: Disabled = false, a pause, launchctl load.");
  s.helper({"startServer"});

  s.heading("Stop the VPN server");
  s.say("Forwarding off (directly and through sysctl), then unload and Disabled = true for each.");
  s.helper({"stopServer"});

  s.heading("Stop a server of the older kind");
  s.say("sysctl and killall are started; the old startup item goes.");
  s.helper({"stopServerOld"});

  std::printf("\n%s\n", bold("End of the session.").c_str());
}

}  // namespace

int main() {
  colour = ::isatty(STDOUT_FILENO) != 0 && std::getenv("NO_COLOR") == nullptr;
  if (const auto reason = e2e::sandboxUnavailable()) {
    std::fprintf(stderr, "demo: %s\n", reason->c_str());
    return 1;
  }
  try {
    run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo: %s\n", e.what());
    return 1;
  }
  return 0;
}
