// The dispatcher as the front-end meets it: command words, exit status, silence, and the
// state every run starts from.
#include <algorithm>
#include <string>
#include <vector>

#include "e2e.h"

namespace e2e {
namespace {

// Runs the helper in throwaway sandboxes and judges it from outside, by exit status, output, file
// snapshots and the records its tools leave. The first tests vary the command line: words that
// must match exactly, each known word on a bare system, and surplus arguments. The later ones vary
// what the caller hands down, such as environment, descriptors, signals and closed streams, and
// read the effect from the tool records. Those tests assert the number of calls first, since a
// loop over no records would pass without checking anything.
TEST(Dispatch, WordsThatAreNoCommandTouchNothing) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.copyFixture("ras/com.apple.RemoteAccessServers.vpnd5-template.plist", kConfig);
  box.copyFixture("launchd/com.openssh.sshd.plist", kL2tp);
  // Gives a wrongly accepted word something to act on: stopServerOld, for one, removes this
  // folder, which the snapshots would show.
  box.mkdir("/Library/StartupItems/Quon/Sub");
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  for (const Case& c : {
           // The overlong case encodes 's' in two bytes: c1 gives the bits 00001 and b3 gives
           // 110011, together 0x73. A lenient decoder would therefore read startServer.
           Case{"no word at all", {}},
           Case{"empty word", {""}},
           Case{"other letter case", {"StartServer"}},
           Case{"all capitals", {"STOPSERVEROLD"}},
           Case{"trailing space", {"startServer "}},
           Case{"leading space", {" stopServer"}},
           Case{"word and argument in one", {"users x"}},
           Case{"prefix of a word", {"stopServerOl"}},
           Case{"word with more after it", {"del-oldstartupX"}},
           Case{"invalid UTF-8", {"start\xffServer"}},
           Case{"overlong UTF-8 for an ASCII letter", {"\xc1\xb3tartServer"}},
           Case{"unknown word", {"reboot", "now"}},
       }) {
    SCOPED_TRACE(c.name);
    const Snapshot before = snapshot(box);
    const RunResult r = box.run(c.args);
    expectQuiet(r);
    EXPECT_EQ(r.ipForward, "0");
    EXPECT_TRUE(diff(before, snapshot(box)).empty());
    EXPECT_TRUE(box.toolCalls().empty());
  }
}

TEST(Dispatch, EveryCommandEndsQuietlyOnAnEmptySystem) {
  REQUIRE_SANDBOX();
  for (const char* word : {"createSupportFolder", "fileChecks", "startServer", "stopServer",
                           "stopServerOld", "del-oldstartup", "users", "show", "hide",
                           "remote-access", "copystartup", "del-users", "keychain"}) {
    SCOPED_TRACE(word);
    // A new sandbox for each word, so no command finds what an earlier one made.
    Sandbox box;
    expectQuiet(box.run({word}));
  }
}

TEST(Dispatch, ArgumentsACommandDoesNotReadChangeNothing) {
  REQUIRE_SANDBOX();
  Sandbox plain;
  Sandbox extra;
  for (Sandbox* box : {&plain, &extra}) {
    box->write("/Library/StartupItems/Quon/StartupParameters.plist", "x");
  }
  expectQuiet(plain.run({"stopServerOld"}));
  expectQuiet(extra.run({"stopServerOld", "extra", "", "--help"}));
  EXPECT_EQ(startedTools(plain), startedTools(extra));
  // Shows that the command really ran, as two runs that did nothing would also have equal tool
  // lists.
  EXPECT_FALSE(extra.exists(kOldStartupItem));
}

// What the caller leaves behind must not reach the tools the helper starts.
TEST(Dispatch, ChildrenGetACleanState) {
  REQUIRE_SANDBOX();
  Sandbox box;
  RunOptions hostile;
  hostile.env = {"LD_LIBRARY_PATH=/nonexistent", "LD_BIND_NOW=1", "QUON_KEPT=yes"};
  // Open descriptors and ignored signals both survive exec, so without a cleanup the tools would
  // inherit 5, 7 and the three ignored signals.
  hostile.prefix = "exec 5</etc/passwd 7</etc/group\ntrap '' TERM HUP INT\numask 000";
  expectQuiet(box.run({"stopServerOld"}, hostile));
  const std::vector<ToolCall> calls = box.toolCalls();
  ASSERT_EQ(calls.size(), 2u);
  for (const ToolCall& c : calls) {
    expectCleanStart(c);
    EXPECT_EQ(c.cwd, "/") << c.program;
  }
}

TEST(Dispatch, ChildrenGetAnEmptySignalMaskFromABlockingCaller) {
  REQUIRE_SANDBOX();
  Sandbox box;
  // A shell's trap can ignore signals but not block them, hence the stub; a blocked mask also
  // passes through exec.
  RunOptions blocked;
  // The stub blocks every signal, then runs the helper.
  blocked.prefix =
      "exec setpriv --ruid=1000 --euid=0 --clear-groups /bin/quon-stub with-blocked-signals "
      "/opt/quon/quon-helper \"$@\"";
  expectQuiet(box.run({"stopServerOld"}, blocked));
  const std::vector<ToolCall> calls = box.toolCalls();
  ASSERT_EQ(calls.size(), 2u);
  for (const ToolCall& c : calls) EXPECT_EQ(c.sigblk, "0000000000000000") << c.program;
}

TEST(Dispatch, ClosedStandardStreamsAreReopenedBeforeAnythingElse) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.copyFixture("ras/com.apple.RemoteAccessServers.vpnd5-template.plist", kConfig);
  box.copyFixture("launchd/missing_req_keys.plist", kPptp);
  RunOptions closed;
  // With 0 to 2 closed, the next files opened would take those numbers, and output meant for a
  // stream could land in a property list.
  closed.prefix = "exec 0<&- 1>&- 2>&-";
  const RunResult r = box.run({"stopServer"}, closed);
  EXPECT_EQ(r.status, 0) << r.log;
  const std::vector<ToolCall> calls = box.toolCalls();
  ASSERT_EQ(calls.size(), 3u);
  for (const ToolCall& c : calls) EXPECT_EQ(c.fds, "0,1,2") << c.program;
  const auto pptp = box.read(kPptp);
  ASSERT_TRUE(pptp);
  EXPECT_NE(pptp->find("<key>Disabled</key>"), std::string::npos);
}

}  // namespace
}  // namespace e2e
