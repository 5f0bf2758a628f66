// A scripted session of the front-end against the real helper, inside the test sandbox. Each
// step prints the command line, the exit status, what changed on disk, which tools were
// started with which arguments, and ip_forward.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "private_bus.h"
#include "sandbox.h"
#include "snapshot.h"
#include "test_files.h"
#include "test_plist.h"

namespace {

using e2e::RunOptions;
using e2e::RunResult;
using e2e::Sandbox;

// main sets this once before run() starts. While it is false the four helpers below return their
// text unchanged, so output that goes to a pipe or a log holds no escape codes.
bool colour = false;
std::string bold(const std::string& s) { return colour ? "\033[1m" + s + "\033[0m" : s; }
std::string dim(const std::string& s) { return colour ? "\033[2m" + s + "\033[0m" : s; }
std::string green(const std::string& s) { return colour ? "\033[32m" + s + "\033[0m" : s; }
std::string red(const std::string& s) { return colour ? "\033[31m" + s + "\033[0m" : s; }

// The "Disabled" value of a launch-daemon list, for the changes of the service commands.
std::string disabledOf(const std::string& hostPath) {
  // The result has to tell "nothing to say" from "no such key". An unreadable list gives an empty
  // string, which printChanges leaves out, while a readable list without the key still gives a
  // text.
  const std::string value = testing_support::disabledValue(hostPath);
  if (value == "unreadable") return "";
  if (value == "none") return "no Disabled key";
  return "Disabled = " + value;
}

class Session {
 public:
  // A new Debian's root: no /Library, /System or /var/db, and no group "wheel".
  Session()
      : box_(Sandbox::Options{.wheelGroup = false, .tmpOnOtherFs = true, .emptyRoot = true}) {}

  // The counter goes up before it is printed, so the first heading is number 1.
  void heading(const std::string& title) {
    std::printf("\n%s\n", bold("── " + std::to_string(++step_) + ". " + title + " ").c_str());
  }
  void say(const std::string& text) { std::printf("   %s\n", text.c_str()); }

  // Lets run() stage files between helper runs. Such writes come before the first snapshot in
  // helper(), so they do not show up as changes made by the helper.
  Sandbox& box() { return box_; }

  // Runs the helper as the front-end does and prints what happened; `shown` is the command
  // line as printed (secrets masked).
  RunResult helper(const std::vector<std::string>& args, std::vector<std::string> shown = {},
                   RunOptions options = {}) {
    if (shown.empty()) shown = args;
    std::string line = "$ quon-helper";
    for (const std::string& a : shown) line += " " + (a.empty() ? std::string("''") : a);
    // As the set-user-id helper starts: alice's real uid and her gid, effective uid 0.
    std::printf("\n   %s   %s\n", bold(line).c_str(),
                dim("(real uid " + std::to_string(e2e::kUser) + " alice, effective uid 0, gid " +
                    std::to_string(e2e::kUser) + " alice)")
                    .c_str());
    options.gid = e2e::kUser;

    const e2e::Snapshot before = e2e::snapshot(box_);
    box_.clearToolCalls();
    options.before.insert(options.before.begin(), e2e::ipForwardAt(forward_));
    options.before.push_back(steps::program({e2e::kStubInside, "start"}));
    const auto start = std::chrono::steady_clock::now();
    RunResult r = box_.run(args, options);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const bool quiet = r.out.empty() && r.err.empty();
    char took[32];
    (void)std::snprintf(took, sizeof took, "%.2f s", seconds);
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
    // Needed twice in the next run: as the value written before the helper starts and as the one
    // its result is compared with.
    forward_ = after;
  }

  void printTools() {
    std::vector<e2e::ToolCall> calls = box_.toolCalls();
    int64_t origin = 0;
    // Only a stub record in first place is the marker written by helper(). Its time becomes the
    // origin, and it is erased so that it is not listed as a tool the helper started. The test for
    // an empty list must come first, because front() needs an element.
    if (!calls.empty() && calls.front().program == e2e::kStubInside) {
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
      for (const std::string& a : c.args) line.append(" ").append(a);
      // Times are in nanoseconds: with an origin of 2,000,000,000, a call at 2,500,000,000 is
      // printed as +0.50s.
      char at[32];
      (void)std::snprintf(at, sizeof at, "+%.2fs", static_cast<double>(c.ns - origin) / 1e9);
      // The two accounts are the real and the effective user the tool ran as, in that order.
      std::printf(
          "     %s  %s  %s\n", dim(at).c_str(), line.c_str(),
          dim("as " + e2e::accountName(c.ruid, false) + "/" + e2e::accountName(c.euid, false))
              .c_str());
    }
  }

  // A change carries the state before and after, and either may be absent: no earlier state means
  // a new path (+), no later state a removed one (-), and both a changed one (~).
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
        // Read from the sandbox's disk as it is now, after the run, so the value shown is the new
        // one.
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
        // A path can be reported as changed although both descriptions read the same, when the
        // difference lies in something the description does not show. It is then called rewritten
        // instead of printing the same text twice.
        const std::string change =
            was == now ? "rewritten, " + now : std::string(was).append(" → ").append(now);
        std::printf("     ~ %s  %s%s\n", c.path.c_str(), change.c_str(), detail.c_str());
      }
    }
  }

  Sandbox box_;
  // The first run writes this 0 itself, so the printed comparison does not depend on what the
  // sandbox starts with.
  std::string forward_ = "0";
  int step_ = 0;
};

// A launch-daemon list as the front-end writes it.
std::string launchDaemon(const std::string& service) {
  // The list starts out disabled, so starting the server has a value to change. The service name
  // goes in twice: "l2tp" gives the label com.brindlex.ppp.l2tp and the argument
  // com.apple.ppp.l2tp.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>Disabled</key>\n\t<true/>\n\t<key>Label</key>\n\t<string>com.brindlex.ppp." +
         service +
         "</string>\n\t<key>ProgramArguments</key>\n\t<array>\n"
         "\t\t<string>/usr/sbin/vpnd</string>\n\t\t<string>-x</string>\n\t\t<string>-i</string>\n"
         "\t\t<string>com.apple.ppp." +
         service +
         "</string>\n\t</array>\n"
         "\t<key>OnDemand</key>\n\t<false/>\n</dict>\n</plist>\n";
}

// Copies a program of the build into the sandbox.
void installProgram(Sandbox& box, const char* from, const char* inside) {
  // `from` is a path on the host and `inside` one in the sandbox. The content is read whole and
  // written anew with mode 0755, whatever mode the built file has.
  box.write(inside, testing_support::readFile(from), 0755);
}

// The enrolment stand-in's records, one line each, the password masked.
void printEnrolmentLog(Sandbox& box, const std::string& password) {
  // A missing log reads as empty, so only the title line is printed.
  std::istringstream lines(box.read(e2e::kEnrolmentLog).value_or(""));
  std::string line;
  std::printf("   the enrolment tool recorded:\n");
  while (std::getline(lines, line)) {
    if (line.rfind("start", 0) == 0) continue;  // its descriptors and signals
    // Each pass masks one occurrence and searches again from the start of the line. The loop ends
    // because the mask does not contain the password; an empty password would match for ever, so
    // it must not be empty.
    for (std::size_t at; (at = line.find(password)) != std::string::npos;) {
      line.replace(at, password.size(), "••••••••");
    }
    // Done after the masking, so that a password with a tab in it would still have been found.
    for (char& c : line) c = c == '\t' ? ' ' : c;
    std::printf("     %s\n", line.c_str());
  }
}

// The steps build on one another: files are staged before they are installed, and the server is
// started before it is stopped. An exit status is printed but not checked, so a failing step does
// not end the session.
void run() {
  std::printf("%s\n", bold("quon-helper: a session of the front-end, in a sandbox").c_str());
  std::printf("%s\n", dim("Every path below is inside a throw-away sandbox whose root is a new "
                          "Debian's (its /tmp on a tmpfs); nothing on this machine changes.")
                          .c_str());
  Session s;
  Sandbox& box = s.box();
  const std::string secret = "kiwi-lemon-42";
  const std::string password = "h0rse battery";

  s.heading("The system before the front-end is installed");
  installProgram(box, QUON_ENROLMENT_TOOL_BINARY, e2e::kEnrolmentTool);
  installProgram(box, QUON_KEYCHAIN_TOOL_BINARY, e2e::kKeychainToolInside);
  installProgram(box, QUON_DOCTOR_BINARY, e2e::kDoctorInside);
  s.say("A new Debian 12: no /Library, /System or /var/db. The helper, the administrators'");
  s.say("tools and the enrolment tool (a stand-in that records what it is sent) are in");
  s.say("/opt/quon.");

  s.heading("Record the installed version");
  s.say("The support folder is made with the system folders above it, root-owned, 0755.");
  s.helper({"createSupportFolder"});
  s.say("No system version to read here, so only the version text is written.");
  s.helper({"fileChecks", "3.1.4"});

  s.heading("The front-end stages its configuration in /tmp, as alice");
  box.write(e2e::kStagedUserList,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            "\t<key>bob</key>\n\t<string>vpn</string>\n</dict>\n</plist>\n",
            0644, e2e::kUser, e2e::kUser);
  box.copyFixture("ppp/chapsecrets.xl2tpd.sample", e2e::kStagedChapSecrets, 0644, e2e::kUser,
                  e2e::kUser);
  box.copyFixture("ras/com.apple.RemoteAccessServers.vpnd5-template.plist", e2e::kStagedConfig,
                  0644, e2e::kUser, e2e::kUser);
  box.write(e2e::kStagedL2tp, launchDaemon("l2tp"), 0644, e2e::kUser, e2e::kUser);
  box.write(e2e::kStagedPptp, launchDaemon("pptp"), 0644, e2e::kUser, e2e::kUser);
  s.say("users.plist, chap-secrets, the remote-access configuration (L2TP and PPTP active)");
  s.say("and two launch-daemon lists, each alice:alice 0644.");

  s.heading("Install the staged files");
  s.say("Each is copied fresh into place, root-owned, and only then removed from /tmp; a");
  s.say("missing system folder is made for it first.");
  s.helper({"users"});
  s.helper({"remote-access"});
  s.helper({"copystartup"});

  s.heading("An installed launch-daemon list is never replaced");
  // The label differs from that of the installed list, so a replacement would change the file's
  // content and show up under the changes.
  box.write(e2e::kStagedL2tp, launchDaemon("l2tp-new"), 0644, e2e::kUser, e2e::kUser);
  s.helper({"copystartup"});
  s.say("The new list stays staged in /tmp.");

  s.heading("A staged name that is a link is refused");
  // The link is deleted by hand at the end of this step, so that later steps start without it.
  box.symlink("/etc/passwd", e2e::kStagedChapSecrets);
  s.helper({"users"});
  s.say("The link stays where it is; the installed files only get their attributes again.");
  (void)::unlink(box.host(e2e::kStagedChapSecrets).c_str());

  s.heading("Store the L2TP shared secret in the System keychain");
  s.say("The first store makes /Library/Keychains and /var/db with the store and its key.");
  s.helper({"keychain", secret}, {"keychain", "••••••••"});
  // Run through the shell and not through helper(), so no changes, tools or forwarding are
  // reported for it.
  const RunResult dump = box.shell("/opt/quon/quon-keychain dump-keychain");
  std::printf("   quon-keychain dump-keychain:\n");
  std::istringstream dumpLines(dump.out);
  for (std::string line; std::getline(dumpLines, line);) std::printf("     %s\n", line.c_str());

  s.heading("Start the VPN server");
  s.say(
      "Forwarding on, then for L2TP and PPTP in turn: Disabled = false, a pause, launchctl load.");
  s.helper({"startServer"});

  s.heading("Open the user list to the front-end, and close it again");
  {
    // The block limits the bus to these two runs; the steps after it have none. The mode printed
    // with a signal is the list's at the time of the signal, not after the run.
    e2e::PrivateBus bus(box);
    s.helper({"show"}, {}, bus.options());
    for (const e2e::BusSignal& signal : bus.signals()) {
      std::printf("   on the system bus: signal %s.%s at %s, the list then %s\n",
                  signal.interface.c_str(), signal.member.c_str(), signal.path.c_str(),
                  signal.mode.c_str());
    }
    s.helper({"hide"}, {}, bus.options());
    std::printf("   on the system bus: %zu signals\n", bus.signals().size());
  }

  s.heading("Enrol the VPN key-agent account in a directory node");
  box.write(e2e::kEnrolmentScript,
            "out Enter admin name for node /LDAPv3/127.0.0.1: \nread\nout Password:\nread\n"
            "exit 0\n");
  s.helper({"directory", "diradmin", password, "/LDAPv3/127.0.0.1"},
           {"directory", "diradmin", "••••••••", "/LDAPv3/127.0.0.1"});
  printEnrolmentLog(box, password);

  s.heading("Stop the VPN server");
  s.say("Forwarding off (directly and through sysctl), then unload and Disabled = true for each.");
  s.helper({"stopServer"});

  s.heading("Uninstall");
  s.helper({"uninstall"});
  s.say("A second uninstall finds no shared secret and fails:");
  s.helper({"uninstall"});

  s.heading("What is left");
  s.say("Besides the system folders made on the way, which stay as the platform's would:");
  for (const auto& [path, entry] : e2e::snapshot(box)) {
    // Directories are skipped except the support folder, so the listing is mainly of files and
    // links.
    if (entry.type == 'd' && path != e2e::kSupport) continue;
    std::printf("   %s  %s\n", path.c_str(), dim(e2e::describe(entry, true)).c_str());
  }

  s.heading("What quon-doctor finds");
  s.say("The administrators' diagnosis, read-only. Bubblewrap takes away the effect of a");
  s.say("set-user-id bit, so the sandbox's helper has none, and the report has a fail.");
  const RunResult report =
      box.shell(std::string(e2e::kDoctorInside) + " --helper " + e2e::kHelperInside);
  std::printf("\n   %s\n", bold("# quon-doctor --helper /opt/quon/quon-helper").c_str());
  // The two streams are joined one after the other, so error lines come last wherever they arose.
  std::istringstream reportLines(report.out + report.err);
  for (std::string line; std::getline(reportLines, line);) {
    std::printf("   %s\n", line.c_str());
  }
  std::printf("   exit status %s\n",
              (report.status == 0 ? green("0") : red(std::to_string(report.status))).c_str());
  std::printf("\n%s\n", bold("End of the session.").c_str());
}

}  // namespace

int main() {
  // Colour needs a terminal on standard output. NO_COLOR turns it off merely by being set, even to
  // an empty value.
  colour = ::isatty(STDOUT_FILENO) != 0 && std::getenv("NO_COLOR") == nullptr;
  // Asked before a Session is made, so a machine that cannot run the sandbox gets the reason and
  // exit status 1 instead of a half-printed session.
  if (const auto reason = e2e::sandboxUnavailable()) {
    (void)std::fprintf(stderr, "demo: %s\n", reason->c_str());
    return 1;
  }
  try {
    // The Session lives inside run(), so when an exception reaches the handler below, the sandbox
    // object has already been destroyed.
    run();
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "demo: %s\n", e.what());
    return 1;
  }
  return 0;
}
