// The parse child seen from outside: the user it runs as, and that the lists are read whatever
// the kernel refuses of its confinement and whoever else tries to end it.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e.h"

namespace e2e {
namespace {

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
    o.wrapper = {"strace",
                 "-f",
                 "-qq",
                 "-o",
                 "/run/quon-test/ids.trace",
                 "-e",
                 "trace=setgroups,setresgid,setresuid"};
    expectQuiet(box.run({"fileChecks", "1.0"}, o));
    EXPECT_EQ(box.read(kMarker), "Upgraded");
    const std::string trace = box.read("/run/quon-test/ids.trace").value_or("");
    const std::string id = std::to_string(c.ids);
    for (const char* call : {"setresgid", "setresuid"}) {
      const std::regex done(std::string(call) + "\\(" + id + ", " + id + ", " + id + "\\) += 0");
      EXPECT_TRUE(std::regex_search(trace, done)) << call << "\n" << trace;
    }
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

}  // namespace
}  // namespace e2e
