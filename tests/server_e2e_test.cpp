// "startServer", "stopServer" and "stopServerOld" against the recording stand-ins.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e.h"
#include "encoded_lists.h"
#include "host/parser/plist_limits.h"
#include "hostile_lists.h"
#include "peak_memory.h"
#include "plistlib_check.h"

namespace e2e {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
// As many "<true/>" as fit in 16 MiB with the list's own 70 bytes around them: about 2.4
// million values, far past the node limit, in a file the size limit lets through.
constexpr std::size_t kTruesIn16MiB = ((16u << 20) - 100) / testing_support::kTrueBytes;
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
  o.before = {steps::program({kStubInside, "start"})};
  return o;
}

TEST(StartServer, EnablesAndLoadsBothServicesInOrderWithAPauseBeforeEachLoad) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.copyFixture("ras/com.apple.RemoteAccessServers.vpnd5-template.plist", kConfig);
  box.copyFixture("launchd/com.openssh.sshd.plist", kL2tp);  // has Disabled = true
  box.copyFixture("launchd/sampled.plist", kPptp);           // has no Disabled key
  box.copyFixture("launchd/com.openssh.sshd.plist", "/var/l2tp.plist");
  box.copyFixture("launchd/sampled.plist", "/var/pptp.plist");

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
  EXPECT_EQ(plistlibDifference(box, "/var/l2tp.plist", kL2tp, false), "");
  EXPECT_EQ(plistlibDifference(box, "/var/pptp.plist", kPptp, false), "");
  // Root's, with the fixtures' own group and mode.
  EXPECT_EQ(ownerAndMode(box.host(kL2tp)), "0:0 0644");
  EXPECT_EQ(ownerAndMode(box.host(kPptp)), "0:0 0644");
}

// Started as the front-end starts it, or set-user-id with the caller's gid and supplementary
// groups: the tool runs with every id root's and no groups.
TEST(StartServer, ChildrenRunWhollyAsRootAndForwardingIsOn) {
  REQUIRE_SANDBOX();
  RunOptions setUserId;
  setUserId.gid = kUser;
  setUserId.groups = {kUser, kOtherUser, 27};
  struct Case {
    const char* name;
    RunOptions options;
  };
  for (const Case& c : {Case{"the front-end's start", {}},
                        Case{"set-user-id, with the caller's gid and groups", setUserId}}) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.write(kConfig, activeServers({kL2tpId}));
    box.copyFixture("launchd/missing_req_keys.plist", kL2tp);
    const RunResult r = box.run({"startServer"}, c.options);
    expectQuiet(r);
    EXPECT_EQ(r.ipForward, "1");
    const std::vector<ToolCall> calls = box.toolCalls();
    ASSERT_EQ(calls.size(), 1u);
    expectWhollyRoot(calls[0]);
  }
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

// The rewrite gives a list to root and keeps its group, and of its mode what an install would
// keep: no one but root may write it afterwards.
TEST(StartServer, TheRewriteKeepsTheListsGroupAndItsModeWithin0644) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.write(kConfig, activeServers({kL2tpId}));
  box.copyFixture("launchd/missing_req_keys.plist", kL2tp, 02775, kUser, kUser);
  expectQuiet(box.run({"startServer"}));
  EXPECT_EQ(ownerAndMode(box.host(kL2tp)), "0:1000 0644");
}

TEST(StopServer, TurnsForwardingOffAndUnloadsThenDisablesEachListedService) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.copyFixture("ras/com.apple.RemoteAccessServers.vpnd5-template.plist", kConfig);
  box.copyFixture("launchd/com.apple.racoon.ipsec-164.9.binary.plist", kL2tp);
  box.copyFixture("launchd/org.apache.httpd.plist", kPptp);
  box.copyFixture("launchd/com.apple.racoon.ipsec-164.9.binary.plist", "/var/l2tp.plist");
  box.copyFixture("launchd/org.apache.httpd.plist", "/var/pptp.plist");
  RunOptions o;
  o.before = {ipForwardAt("1")};
  const RunResult r = box.run({"stopServer", "ignored"}, o);
  expectQuiet(r);
  EXPECT_EQ(r.ipForward, "0");
  for (const ToolCall& c : box.toolCalls()) expectWhollyRoot(c);
  EXPECT_EQ(startedTools(box), (std::vector<std::vector<std::string>>{
                                   {"/bin/launchctl", "unload", "-w", kL2tp},
                                   {"/bin/launchctl", "unload", "-w", kPptp},
                                   {"/usr/sbin/sysctl", "-w", "net.inet.ip.forwarding=0"}}));
  EXPECT_TRUE(plistEqual(
      readPlist(box.host(kL2tp)).get(),
      withDisabled(fixtureBytes("launchd/com.apple.racoon.ipsec-164.9.binary.plist"), true).get()));
  EXPECT_TRUE(plistEqual(readPlist(box.host(kPptp)).get(),
                         withDisabled(fixtureBytes("launchd/org.apache.httpd.plist"), true).get()));
  EXPECT_EQ(plistlibDifference(box, "/var/l2tp.plist", kL2tp, true), "");
  EXPECT_EQ(plistlibDifference(box, "/var/pptp.plist", kPptp, true), "");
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
  o.before = {ipForwardAt(c.forwarding)};
  return o;
}

// Without a readable configuration no list is touched; only forwarding changes (and the
// sysctl tool of "stopServer" runs). A hostile configuration costs no more memory than any.
TEST(ServiceCommands, WithoutAConfigurationOnlyForwardingChanges) {
  REQUIRE_SANDBOX();
  struct Config {
    const char* name;
    std::optional<std::string> bytes;
  };
  const std::vector<Config> configs = {
      {"no configuration", std::nullopt},
      {"a top-level array", fixtureBytes("misc/ipsec.opensource-toplevel-array.plist")},
      {"OpenStep text", fixtureBytes("misc/StartupItems-IPServices.openstep.plist")},
      {"an encoding nobody knows", testing_support::encodedList("an encoding nobody knows").bytes},
      {"2.4 million values in 16 MiB", testing_support::manyTruesList(kTruesIn16MiB)},
      {"a 1 MiB string referred to 300 times", testing_support::sharedStringList(1u << 20, 300)},
  };
  for (const ServiceCommand* c : {&kStart, &kStop}) {
    for (const Config& config : configs) {
      SCOPED_TRACE(std::string(c->word) + ": " + config.name);
      Sandbox box;
      if (config.bytes) box.write(kConfig, *config.bytes);
      box.copyFixture("launchd/com.openssh.sshd.plist", kL2tp);
      const Snapshot before = snapshot(box);
      const RunResult r = box.run({c->word}, measuringPeaks(forwardingAt(*c)));
      expectQuiet(r);
      EXPECT_EQ(r.ipForward, c->disabled ? "0" : "1");
      EXPECT_EQ(startedTools(box), c->otherTools);
      EXPECT_TRUE(diff(before, snapshot(box)).empty());
      expectWithinMemoryBudget(box);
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

// How a tool goes missing from the sandbox: /bin/launchctl is the sandbox's own file; sysctl
// and killall are hidden by an empty tmpfs over their folder (only the programs the run's own
// script needs are bound back into /usr/bin).
void hideTool(Sandbox& box, const std::string& tool, RunOptions& o) {
  if (tool == "/bin/launchctl") {
    std::filesystem::remove(box.host(tool));
  } else if (tool == "/usr/sbin/sysctl") {
    o.bwrapArgs = {"--tmpfs", "/usr/sbin"};
  } else {
    o.bwrapArgs = {"--tmpfs", "/usr/bin"};
    for (const char* program : {"/usr/bin/dash", "/usr/bin/setpriv", "/usr/bin/cat"}) {
      o.bwrapArgs.insert(o.bwrapArgs.end(), {"--ro-bind", program, program});
    }
  }
}

// A tool that is not there fails to start, and every other step of the command still runs.
TEST(ServiceCommands, AMissingToolLeavesTheOtherStepsToRun) {
  REQUIRE_SANDBOX();
  using Tools = std::vector<std::vector<std::string>>;
  const std::vector<std::string> sysctl = {"/usr/sbin/sysctl", "-w", "net.inet.ip.forwarding=0"};
  const std::vector<std::string> killall = {"/usr/bin/killall", "-u", "root", "vpnd"};
  struct Case {
    const char* word;
    const char* missing;
    Tools started;
    const char* forwarding;        // ip_forward afterwards
    std::optional<bool> disabled;  // what both lists say afterwards, when they are rewritten
  };
  for (const Case& c : {
           Case{"startServer", "/bin/launchctl", {}, "1", false},
           Case{"stopServer", "/bin/launchctl", {sysctl}, "0", true},
           Case{"stopServer",
                "/usr/sbin/sysctl",
                {{"/bin/launchctl", "unload", "-w", kL2tp},
                 {"/bin/launchctl", "unload", "-w", kPptp}},
                "0",
                true},
           Case{"stopServerOld", "/usr/sbin/sysctl", {killall}, "1", std::nullopt},
           Case{"stopServerOld", "/usr/bin/killall", {sysctl}, "1", std::nullopt},
       }) {
    SCOPED_TRACE(std::string(c.word) + " without " + c.missing);
    Sandbox box;
    box.write(kConfig, bothServices());
    box.copyFixture("launchd/sampled.plist", kL2tp);
    box.copyFixture("launchd/sampled.plist", kPptp);
    box.write("/Library/StartupItems/Quon/Quon", "#!/bin/sh\n", 0755);
    RunOptions o;
    o.before = {ipForwardAt("1")};
    if (std::string_view(c.word) == "startServer") o.before = {ipForwardAt("0")};
    hideTool(box, c.missing, o);
    const RunResult r = box.run({c.word}, o);
    expectQuiet(r);
    EXPECT_EQ(r.ipForward, c.forwarding);
    EXPECT_EQ(startedTools(box), c.started);
    if (c.disabled) {
      const PlistHandle expected = withDisabled(fixtureBytes("launchd/sampled.plist"), *c.disabled);
      EXPECT_TRUE(isRewrite(*box.read(kL2tp), expected.get()));
      EXPECT_TRUE(isRewrite(*box.read(kPptp), expected.get()));
    } else {
      EXPECT_FALSE(box.exists(kOldStartupItem));
    }
  }
}

// Every real list, rewritten, holds its values and the new "Disabled" as libplist and Python's
// plistlib both read it.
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
    box.copyFixture(fixture, "/var/original.plist");
    expectQuiet(box.run({c.word}));
    if (std::string_view(fixture) == "plistlib/xml.plist") {
      // Its integer in hex would come back in decimal: the list is left as it is.
      EXPECT_EQ(box.read(kL2tp), fixtureBytes(fixture));
      continue;
    }
    EXPECT_TRUE(isRewrite(*box.read(kL2tp), withDisabled(fixtureBytes(fixture), c.disabled).get()));
    EXPECT_EQ(plistlibDifference(box, "/var/original.plist", kL2tp, c.disabled), "");
    EXPECT_EQ(ownerAndMode(box.host(kL2tp)), "0:1000 0600");
  }
}

// Each value whose text the platform might read otherwise: the list is either rewritten with
// every value as plistlib reads the original (dates in whole seconds, rounded down, as it reads
// them) or left byte for byte; plain text is always rewritten.
TEST(ServiceCommands, NumbersAndDatesAreRewrittenFaithfullyOrNotAtAll) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* value;
    bool rewritten;
  };
  for (const Case& c : {
           Case{"<integer>0</integer>", true},
           Case{"<integer>-0</integer>", true},
           Case{"<integer>+5</integer>", false},
           Case{"<integer> 5 </integer>", false},
           Case{"<integer>0600</integer>", false},
           Case{"<integer>010</integer>", false},
           Case{"<integer>9223372036854775808</integer>", true},
           Case{"<integer>18446744073709551615</integer>", true},
           Case{"<integer>18446744073709551616</integer>", false},
           Case{"<integer>-9223372036854775808</integer>", true},
           Case{"<integer>-9223372036854775809</integer>", false},
           Case{"<integer>0x10</integer>", false},
           Case{"<real>0.1</real>", true},
           Case{"<real>-1.5e-300</real>", true},
           Case{"<real>12345678901234567890</real>", true},
           Case{"<real>inf</real>", true},
           Case{"<real>0x10</real>", false},
           Case{"<real>1e400</real>", false},
           Case{"<date>2000-12-31T23:59:59.9Z</date>", true},
           Case{"<date>1969-07-20T20:17:40.999Z</date>", true},
           Case{"<date>2001-01-01T00:00:00.5Z</date>", true},
           Case{"<date>2038-01-19T03:14:07.25Z</date>", true},
       }) {
    SCOPED_TRACE(c.value);
    const std::string list = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
                             "<plist version=\"1.0\"><dict><key>Label</key><string>" + kL2tpId +
                             "</string><key>V</key>" + c.value +
                             "<key>Disabled</key><false/></dict></plist>\n";
    Sandbox box;
    box.write(kConfig, activeServers({kL2tpId}));
    box.write(kL2tp, list, 0600);
    box.write("/var/original.plist", list);
    expectQuiet(box.run({kStop.word}));
    EXPECT_EQ(callsOf(box.toolCalls(), "/bin/launchctl").size(), 1u);
    const std::string after = *box.read(kL2tp);
    EXPECT_EQ(after != list, c.rewritten);
    if (after != list) {
      EXPECT_EQ(plistlibDifference(box, "/var/original.plist", kL2tp, true), "");
    }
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
  // 16 MiB of values the parser would spend about 300 MiB on.
  const std::string trues = testing_support::manyTruesList(kTruesIn16MiB);
  ASSERT_LE(trues.size(), host::kMaxPlistBytes) << "the size limit would refuse it";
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
           Case{"2.4 million values in 16 MiB", trues, kStop},
           Case{"a 1 MiB string referred to 300 times",
                testing_support::sharedStringList(1u << 20, 300), kStop},
           Case{"a binary list claiming 2^31 objects",
                testing_support::claimedObjectsList(uint64_t{1} << 31), kStop},
           Case{"entities of an internal DTD, 10^10 expansions",
                testing_support::billionLaughsList(), kStart},
           Case{"declared UTF-8, bytes of Latin-1",
                testing_support::encodedList("declared UTF-8, bytes of Latin-1").bytes, kStop},
       }) {
    SCOPED_TRACE(std::string(c.command.word) + ": " + c.name);
    Sandbox box;
    box.write(kConfig, activeServers({kL2tpId}));
    box.write(kL2tp, c.bytes, 0600);
    const Snapshot before = snapshot(box);
    RunOptions o = measuringPeaks();
    o.timeout = std::chrono::seconds(30);
    expectQuiet(box.run({c.command.word}, o));
    EXPECT_TRUE(diff(before, snapshot(box)).empty());
    EXPECT_TRUE(*box.read(kL2tp) == c.bytes);
    EXPECT_EQ(callsOf(box.toolCalls(), "/bin/launchctl").size(), 1u);
    expectWithinMemoryBudget(box);
  }
}

// Lists written by other tools and editors: the configuration is read and the list rewritten as
// UTF-8 with every value kept, as libplist and Python's plistlib both read it.
TEST(ServiceCommands, ListsInOtherEncodingsAreReadAndRewrittenAsUtf8) {
  REQUIRE_SANDBOX();
  using testing_support::encodedList;
  struct Case {
    const ServiceCommand& command;
    const char* config;
    const char* list;
  };
  for (const Case& c : {
           Case{kStop, "UTF-16LE with a mark", "ISO-8859-1"},
           Case{kStop, "UTF-8 with a mark", "UTF-16BE without a mark"},
           Case{kStart, "MacRoman as x-mac-roman", "UTF-32LE with a mark"},
           Case{kStop, "Windows-1252", "UTF-16LE without a mark"},
       }) {
    SCOPED_TRACE(std::string(c.command.word) + ": configuration " + c.config + ", list " + c.list);
    const testing_support::EncodedList list = encodedList(c.list);
    Sandbox box;
    box.write(kConfig, encodedList(c.config).bytes);
    box.write(kL2tp, list.bytes, 0600);
    box.write("/var/expected.plist", testing_support::sampleList("UTF-8", list.latinOnly));
    expectQuiet(box.run({c.command.word}));
    EXPECT_EQ(startedTools(box).size(), 1 + c.command.otherTools.size());
    EXPECT_TRUE(isRewrite(
        *box.read(kL2tp),
        withDisabled(testing_support::sampleList("UTF-8", list.latinOnly), c.command.disabled)
            .get()));
    EXPECT_EQ(plistlibDifference(box, "/var/expected.plist", kL2tp, c.command.disabled), "");
  }
}

// The largest lists the limits let through: read, and rewritten with every value, within the
// memory budget. The configuration lists L2TP last, behind 100,000 other names.
TEST(ServiceCommands, ListsAtTheLimitsAreRewrittenWithinTheMemoryBudget) {
  REQUIRE_SANDBOX();
  std::vector<std::string> names;
  names.reserve(100'001);
  for (int i = 0; i < 100'000; ++i) names.push_back("com.example.vpn." + std::to_string(i));
  names.emplace_back(kL2tpId);
  const std::string config = activeServers(names);
  struct Case {
    const char* name;
    std::string bytes;
  };
  for (const Case& c : {
           Case{"as many values as a list may hold",
                testing_support::manyTruesList(host::kMaxPlistNodes - 3)},
           Case{"a 1 MiB string referred to 15 times",
                testing_support::sharedStringList(1u << 20, 15)},
       }) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.write(kConfig, config);
    box.write(kL2tp, c.bytes, 0600);
    box.write("/var/original.plist", c.bytes);
    RunOptions o = measuringPeaks(forwardingAt(kStop));
    o.timeout = std::chrono::seconds(60);
    expectQuiet(box.run({kStop.word}, o));
    EXPECT_EQ(callsOf(box.toolCalls(), "/bin/launchctl").size(), 1u);
    EXPECT_TRUE(isRewrite(*box.read(kL2tp), withDisabled(c.bytes, true).get()));
    EXPECT_EQ(plistlibDifference(box, "/var/original.plist", kL2tp, true), "");
    expectWithinMemoryBudget(box);
  }
}

// A launch-daemon list is written back, so it is never read through a link: a rewrite would
// copy a root-only file into one everybody may read. launchctl still gets the path. The
// configuration is only read, and a link in its place is followed.
TEST(ServiceCommands, OnlyTheConfigurationIsReadThroughALink) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    const char* linked;  // moved to a root-only file elsewhere, a link in its place
    bool rewritten;      // whether the L2TP list is rewritten
  };
  const std::string sshd = fixtureBytes("launchd/com.openssh.sshd.plist");
  for (const ServiceCommand* c : {&kStart, &kStop}) {
    for (const Case& l : {Case{"the L2TP list a link", kL2tp, false},
                          Case{"the configuration a link", kConfig, true}}) {
      SCOPED_TRACE(std::string(c->word) + ": " + l.name);
      Sandbox box;
      box.write(kConfig, activeServers({kL2tpId}));
      box.write(kL2tp, sshd);
      box.mkdir("/var/root", 0700);
      std::filesystem::rename(box.host(l.linked), box.host("/var/root/private.plist"));
      ASSERT_EQ(::chmod(box.host("/var/root/private.plist").c_str(), 0600), 0);
      box.symlink("/var/root/private.plist", l.linked);
      const Snapshot before = snapshot(box);
      expectQuiet(box.run({c->word}));
      std::vector<std::string> changed;
      for (const Change& change : diff(before, snapshot(box))) changed.push_back(change.path);
      EXPECT_EQ(changed,
                l.rewritten ? std::vector<std::string>{kL2tp} : std::vector<std::string>{});
      if (l.rewritten) {
        EXPECT_TRUE(isRewrite(*box.read(kL2tp), withDisabled(sshd, c->disabled).get()));
      }
      EXPECT_EQ(ownerAndMode(box.host("/var/root/private.plist")), "0:0 0600");
      EXPECT_EQ(startedTools(box).size(), 1 + c->otherTools.size());
      EXPECT_EQ(callsOf(box.toolCalls(), "/bin/launchctl").size(), 1u);
    }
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
    o.before = {ipForwardAt("1")};
    const RunResult r = box.run({"stopServerOld"}, o);
    expectQuiet(r);
    // Forwarding goes off only through the tool, which here is a stand-in.
    EXPECT_EQ(r.ipForward, "1");
    for (const ToolCall& c : box.toolCalls()) {
      // The start-up made the helper wholly root, so its tools are too, though this command
      // itself asks for no change of the user ids.
      expectWhollyRoot(c);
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
