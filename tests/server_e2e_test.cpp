// "startServer", "stopServer" and "stopServerOld" against the recording stand-ins.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "e2e.h"

namespace e2e {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
// File times come from a coarse clock, a few milliseconds behind the tools' clock.
constexpr int64_t kClockSlack = 20'000'000;

int64_t mtimeNs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return int64_t{st.st_mtim.tv_sec} * kSecond + st.st_mtim.tv_nsec;
}

// A marker record just before the helper starts, to time its first pause.
RunOptions marked() {
  RunOptions o;
  o.before = "/bin/quon-stub start";
  return o;
}

TEST(StartServer, EnablesAndLoadsBothServicesInOrderWithAPauseBeforeEachLoad) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.copyFixture("ras/com.apple.RemoteAccessServers.vpnd5-template.plist", kConfig);
  box.copyFixture("launchd/com.openssh.sshd.plist", kL2tp);  // has Disabled = true
  box.copyFixture("launchd/sampled.plist", kPptp);           // has no Disabled key

  expectQuiet(box.run({"startServer"}, marked()));
  const std::vector<ToolCall> calls = box.toolCalls();
  ASSERT_EQ(calls.size(), 3u);
  const ToolCall& start = calls[0];
  const ToolCall& l2tp = calls[1];
  const ToolCall& pptp = calls[2];
  EXPECT_EQ(commandLine(l2tp), (std::vector<std::string>{"/bin/launchctl", "load", "-w", kL2tp}));
  EXPECT_EQ(commandLine(pptp), (std::vector<std::string>{"/bin/launchctl", "load", "-w", kPptp}));
  // A tool records once it runs, some time after its start: only the helper's own start is a
  // fixed point to time the pauses from.
  EXPECT_GE(l2tp.ns - start.ns, kSecond);
  EXPECT_GE(pptp.ns - start.ns, 2 * kSecond);
  EXPECT_LT(pptp.ns - start.ns, 3 * kSecond);
  // Each list is written before its pause, and the PPTP list only after the L2TP pause. (A
  // tool records its start only once it runs, which may be well after it was started.)
  EXPECT_LE(mtimeNs(box.host(kL2tp)), l2tp.rt - kSecond + kClockSlack);
  EXPECT_GE(mtimeNs(box.host(kPptp)) - mtimeNs(box.host(kL2tp)), kSecond - kClockSlack);
  EXPECT_LE(mtimeNs(box.host(kPptp)), pptp.rt - kSecond + kClockSlack);

  EXPECT_TRUE(isRewrite(*box.read(kL2tp),
                        withDisabled(fixtureBytes("launchd/com.openssh.sshd.plist"), false).get()));
  EXPECT_TRUE(isRewrite(*box.read(kPptp),
                        withDisabled(fixtureBytes("launchd/sampled.plist"), false).get()));
  EXPECT_EQ(ownerAndMode(box.host(kL2tp)), "0:10 0644");
  EXPECT_EQ(ownerAndMode(box.host(kPptp)), "0:10 0644");
}

TEST(StartServer, ChildrenRunWhollyAsRootAndForwardingIsOn) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.write(kConfig, activeServers({kL2tpId}));
  box.copyFixture("launchd/missing_req_keys.plist", kL2tp);
  const RunResult r = box.run({"startServer"});
  expectQuiet(r);
  EXPECT_EQ(r.ipForward, "1");
  const std::vector<ToolCall> calls = box.toolCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ruid, 0u);
  EXPECT_EQ(calls[0].euid, 0u);
  EXPECT_EQ(calls[0].suid, 0u);
}

TEST(StartServer, OnlyListedServicesAreTouched) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    std::string config;
    bool l2tp, pptp;
  };
  const std::string notArray =
      "<plist version=\"1.0\"><dict><key>ActiveServers</key><string>com.apple.ppp.l2tp"
      "</string></dict></plist>";
  const std::string mixed =
      "<plist version=\"1.0\"><dict><key>ActiveServers</key><array><integer>1</integer>"
      "<dict/><string>com.apple.ppp.pptp</string></array></dict></plist>";
  for (const Case& c : {
           Case{"only PPTP", activeServers({kPptpId}), false, true},
           Case{"other letter case", activeServers({"com.apple.ppp.L2TP", "Com.apple.ppp.pptp"}),
                false, false},
           Case{"trailing space", activeServers({"com.apple.ppp.l2tp "}), false, false},
           Case{"a prefix only", activeServers({"com.apple.ppp"}), false, false},
           Case{"not an array", notArray, false, false},
           Case{"other values beside a listed one", mixed, false, true},
           Case{"listed twice", activeServers({kL2tpId, kL2tpId}), true, false},
       }) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.write(kConfig, c.config);
    box.copyFixture("launchd/com.apple.SystemStarter.plist", kL2tp);
    box.copyFixture("launchd/com.apple.SystemStarter.plist", kPptp);
    const std::string original = *box.read(kL2tp);
    const RunResult r = box.run({"startServer"});
    expectQuiet(r);
    EXPECT_EQ(r.ipForward, "1");
    const std::vector<ToolCall> calls = box.toolCalls();
    std::vector<std::vector<std::string>> expected;
    if (c.l2tp) expected.push_back({"/bin/launchctl", "load", "-w", kL2tp});
    if (c.pptp) expected.push_back({"/bin/launchctl", "load", "-w", kPptp});
    std::vector<std::vector<std::string>> got;
    got.reserve(calls.size());
    for (const ToolCall& call : calls) got.push_back(commandLine(call));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(*box.read(kL2tp) == original, !c.l2tp);
    EXPECT_EQ(*box.read(kPptp) == original, !c.pptp);
  }
}

TEST(StartServer, WithoutAWheelGroupTheListBelongsToGroupZero) {
  REQUIRE_SANDBOX();
  Sandbox box(Sandbox::Options{.wheelGroup = false});
  box.write(kConfig, activeServers({kL2tpId}));
  box.copyFixture("launchd/missing_req_keys.plist", kL2tp, 0664, kUser, kUser);
  expectQuiet(box.run({"startServer"}));
  EXPECT_EQ(ownerAndMode(box.host(kL2tp)), "0:0 0644");
}

TEST(StopServer, TurnsForwardingOffAndUnloadsThenDisablesEachListedService) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.copyFixture("ras/com.apple.RemoteAccessServers.vpnd5-template.plist", kConfig);
  box.copyFixture("launchd/com.apple.racoon.ipsec-164.9.binary.plist", kL2tp);
  box.copyFixture("launchd/org.apache.httpd.plist", kPptp);
  RunOptions o;
  o.before = "echo 1 >/proc/sys/net/ipv4/ip_forward";
  const RunResult r = box.run({"stopServer", "ignored"}, o);
  expectQuiet(r);
  EXPECT_EQ(r.ipForward, "0");
  for (const ToolCall& c : box.toolCalls()) {
    EXPECT_EQ(c.ruid, 0u);
    EXPECT_EQ(c.euid, 0u);
    EXPECT_EQ(c.suid, 0u);
  }
  EXPECT_EQ(startedTools(box), (std::vector<std::vector<std::string>>{
                                   {"/bin/launchctl", "unload", "-w", kL2tp},
                                   {"/bin/launchctl", "unload", "-w", kPptp},
                                   {"/usr/sbin/sysctl", "-w", "net.inet.ip.forwarding=0"}}));
  EXPECT_TRUE(plistEqual(
      readPlist(box.host(kL2tp)).get(),
      withDisabled(fixtureBytes("launchd/com.apple.racoon.ipsec-164.9.binary.plist"), true).get()));
  EXPECT_TRUE(plistEqual(readPlist(box.host(kPptp)).get(),
                         withDisabled(fixtureBytes("launchd/org.apache.httpd.plist"), true).get()));
}

TEST(StopServer, NeverPauses) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.copyFixture("ras/com.apple.RemoteAccessServers.vpnd5-template.plist", kConfig);
  box.copyFixture("launchd/missing_req_keys.plist", kL2tp);
  box.copyFixture("launchd/missing_req_keys.plist", kPptp);
  expectQuiet(box.run({"stopServer"}, marked()));
  const std::vector<ToolCall> calls = box.toolCalls();
  ASSERT_EQ(calls.size(), 4u);
  for (const ToolCall& c : calls) EXPECT_LT(c.ns - calls[0].ns, kSecond / 2) << c.program;
}

// "startServer" and "stopServer" rewrite a listed service's list the same way but for the value
// of "Disabled". "startServer" pauses a second before each load and "stopServer" never, so the
// long tables run "stopServer" and keep a "startServer" row for its own rewrite.
struct ServiceCommand {
  const char* word;
  bool disabled;                                     // what it sets in each list
  const char* verb;                                  // of its launchctl calls
  const char* forwarding;                            // ip_forward before it runs
  std::vector<std::vector<std::string>> otherTools;  // started whatever the configuration
};
const ServiceCommand kStart{"startServer", false, "load", "0", {}};
const ServiceCommand kStop{
    "stopServer", true, "unload", "1", {{"/usr/sbin/sysctl", "-w", "net.inet.ip.forwarding=0"}}};

RunOptions forwardingAt(const ServiceCommand& c) {
  RunOptions o;
  o.before = std::string("echo ") + c.forwarding + " >/proc/sys/net/ipv4/ip_forward";
  return o;
}

// Without a readable configuration no list is touched; only forwarding changes (and the
// sysctl tool of "stopServer" runs).
TEST(ServiceCommands, WithoutAConfigurationOnlyForwardingChanges) {
  REQUIRE_SANDBOX();
  for (const ServiceCommand* c : {&kStart, &kStop}) {
    for (const char* config : {"", "misc/ipsec.opensource-toplevel-array.plist",
                               "misc/StartupItems-IPServices.openstep.plist"}) {
      SCOPED_TRACE(std::string(c->word) + ": " + (*config != '\0' ? config : "no configuration"));
      Sandbox box;
      if (*config != '\0') box.copyFixture(config, kConfig);
      box.copyFixture("launchd/com.openssh.sshd.plist", kL2tp);
      const Snapshot before = snapshot(box);
      const RunResult r = box.run({c->word}, forwardingAt(*c));
      expectQuiet(r);
      EXPECT_EQ(r.ipForward, c->disabled ? "0" : "1");
      EXPECT_EQ(startedTools(box), c->otherTools);
      EXPECT_TRUE(diff(before, snapshot(box)).empty());
    }
  }
}

TEST(ServiceCommands, AMissingListIsNotCreatedButStillLoadedOrUnloaded) {
  REQUIRE_SANDBOX();
  struct Case {
    const ServiceCommand& command;
    const char* id;
    const char* list;
  };
  for (const Case& c : {Case{kStart, kL2tpId, kL2tp}, Case{kStop, kPptpId, kPptp}}) {
    SCOPED_TRACE(c.command.word);
    Sandbox box;
    box.write(kConfig, activeServers({c.id}));
    expectQuiet(box.run({c.command.word}));
    EXPECT_FALSE(box.exists(c.list));
    std::vector<std::vector<std::string>> expected = c.command.otherTools;
    expected.push_back({"/bin/launchctl", c.command.verb, "-w", c.list});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(startedTools(box), expected);
  }
}

TEST(ServiceCommands, EveryLaunchDaemonFixtureKeepsItsValues) {
  REQUIRE_SANDBOX();
  for (const char* fixture : kDictionaryFixtures) {
    const ServiceCommand& c =
        std::string_view(fixture) == "launchd/com.apple.racoon.ipsec-305.binary.plist" ? kStart
                                                                                       : kStop;
    SCOPED_TRACE(std::string(c.word) + ": " + fixture);
    Sandbox box;
    box.write(kConfig, activeServers({kL2tpId}));
    box.copyFixture(fixture, kL2tp, 0600, kUser, kUser);
    expectQuiet(box.run({c.word}));
    EXPECT_TRUE(isRewrite(*box.read(kL2tp), withDisabled(fixtureBytes(fixture), c.disabled).get()));
    EXPECT_EQ(ownerAndMode(box.host(kL2tp)), "0:10 0644");
  }
}

// Lists the parser must refuse without crashing, hanging, or rewriting them. The limits are
// 16 MiB and 512 levels of nesting, so the rows just past them are the ones that matter here;
// the limits' unit tests also go 100,000 levels deep.
TEST(ServiceCommands, UnreadableListsAreLeftByteForByte) {
  REQUIRE_SANDBOX();
  const std::string sshd = fixtureBytes("launchd/com.openssh.sshd.plist");
  std::string random(4096, '\0');
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 7919) % 251);
  std::string deep = "<plist version=\"1.0\"><dict><key>a</key>";
  for (int i = 0; i < 512; ++i) deep += "<array>";
  for (int i = 0; i < 512; ++i) deep += "</array>";
  deep += "</dict></plist>";
  const std::string head = "<plist version=\"1.0\"><dict><key>k</key><string>";
  const std::string tail = "</string></dict></plist>";
  const std::string tooBig =
      head + std::string((16u << 20) + 1 - head.size() - tail.size(), 'x') + tail;
  struct Case {
    const char* name;
    std::string bytes;
    const ServiceCommand& command;
  };
  for (const Case& c : {
           Case{"truncated", sshd.substr(0, sshd.size() / 2), kStart},
           Case{"random bytes", random, kStop},
           Case{"binary header and random bytes", "bplist00" + random, kStop},
           Case{"top-level array", "<plist><array><string>x</string></array></plist>", kStop},
           Case{"513 levels deep", deep, kStop},
           Case{"16 MiB and a byte", tooBig, kStop},
           Case{"empty", "", kStop},
       }) {
    SCOPED_TRACE(std::string(c.command.word) + ": " + c.name);
    Sandbox box;
    box.write(kConfig, activeServers({kL2tpId}));
    box.write(kL2tp, c.bytes, 0600);
    const Snapshot before = snapshot(box);
    RunOptions o;
    o.timeout = std::chrono::seconds(30);
    expectQuiet(box.run({c.command.word}, o));
    EXPECT_TRUE(diff(before, snapshot(box)).empty());
    EXPECT_TRUE(*box.read(kL2tp) == c.bytes);
    EXPECT_EQ(callsOf(box.toolCalls(), "/bin/launchctl").size(), 1u);
  }
}

TEST(StopServerOld, StopsTheOldServerAndRemovesTheOldStartupItem) {
  REQUIRE_SANDBOX();
  for (bool present : {true, false}) {
    SCOPED_TRACE(present ? "startup item present" : "no startup item");
    Sandbox box;
    if (present) {
      box.write("/Library/StartupItems/Quon/Quon", "#!/bin/sh\n", 0755);
      box.write("/Library/StartupItems/Quon/Resources/English.lproj/Localizable.strings", "x");
      box.symlink("/etc", "/Library/StartupItems/Quon/etc-link");
    }
    box.write("/Library/StartupItems/Other/keep", "x");
    RunOptions o;
    o.before = "echo 1 >/proc/sys/net/ipv4/ip_forward";
    const RunResult r = box.run({"stopServerOld"}, o);
    expectQuiet(r);
    // Forwarding goes off only through the tool, which here is a stand-in.
    EXPECT_EQ(r.ipForward, "1");
    for (const ToolCall& c : box.toolCalls()) {
      // The start-up made the helper wholly root, so its tools are too, though this command
      // itself asks for no change of the user ids.
      EXPECT_EQ(c.ruid, 0u);
      EXPECT_EQ(c.euid, 0u);
      EXPECT_EQ(c.suid, 0u);
    }
    EXPECT_EQ(startedTools(box), (std::vector<std::vector<std::string>>{
                                     {"/usr/bin/killall", "-u", "root", "vpnd"},
                                     {"/usr/sbin/sysctl", "-w", "net.inet.ip.forwarding=0"}}));
    EXPECT_FALSE(box.exists(kOldStartupItem));
    EXPECT_TRUE(box.exists("/Library/StartupItems/Other/keep"));
    EXPECT_TRUE(box.exists("/etc/passwd"));
  }
}

}  // namespace
}  // namespace e2e
