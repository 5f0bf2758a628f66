// Races, in bounded loops under a time limit: the service commands against each other, and a
// racer swapping a folder for a link while the old startup item is removed. Nothing outside
// the documented targets changes, every list a reader sees parses, and no run hangs.
#include <sstream>
#include <string>
#include <vector>

#include "reliability.h"

namespace e2e {
namespace {

std::string bothServices() {
  return "<plist version=\"1.0\"><dict><key>ActiveServers</key><array>"
         "<string>com.apple.ppp.l2tp</string><string>com.apple.ppp.pptp</string></array>"
         "</dict></plist>";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

constexpr const char* kAsFrontEnd = "setpriv --ruid=1000 --euid=0 --clear-groups ";

// Rounds of startServer and stopServer started together, while a reader copies the L2TP list
// as fast as it can; every copy and both final lists are whole, one state or the other.
TEST(Races, StartServerAgainstStopServer) {
  REQUIRE_SANDBOX();
  constexpr int kRounds = 3, kPairs = 50, kReads = 300;
  Sandbox box;
  box.write(kConfig, bothServices());
  const std::string l2tp = fixtureBytes("launchd/com.openssh.sshd.plist");
  const std::string pptp = fixtureBytes("launchd/com.apple.racoon.ipsec-305.binary.plist");
  box.write(kL2tp, l2tp);
  box.write(kPptp, pptp);
  box.mkdir("/run/quon-test/race", 0777);
  const Snapshot before = snapshot(box);
  const std::string helper = std::string(kAsFrontEnd) + kHelperInside;
  const std::string script =
      "cd /run/quon-test/race\n"
      "r=0; while [ $r -lt " + std::to_string(kRounds) + " ]; do\n"
      "  i=0; while [ $i -lt " + std::to_string(kPairs) + " ]; do\n"
      "    (" + helper + " startServer; echo \"start $?\" >>status) >>out 2>>err &\n"
      "    (" + helper + " stopServer; echo \"stop $?\" >>status) >>out 2>>err &\n"
      "    i=$((i+1))\n"
      "  done\n"
      "  j=0; while [ $j -lt " + std::to_string(kReads) + " ]; do\n"
      "    cat " + kL2tp + " >read.$r.$j; j=$((j+1))\n"
      "  done\n"
      "  wait; r=$((r+1))\n"
      "done\n";
  RunOptions o;
  o.timeout = std::chrono::seconds(120);
  const RunResult r = box.shell(script, std::nullopt, o);
  ASSERT_FALSE(r.timedOut) << r.log;
  ASSERT_EQ(r.status, 0) << r.log << r.err;

  const std::vector<std::string> statuses = lines(box.read("/run/quon-test/race/status").value_or(""));
  EXPECT_EQ(statuses.size(), static_cast<std::size_t>(2 * kRounds * kPairs));
  for (const std::string& s : statuses) EXPECT_TRUE(s.ends_with(" 0")) << s;
  EXPECT_EQ(box.read("/run/quon-test/race/out").value_or(""), "");
  EXPECT_EQ(box.read("/run/quon-test/race/err").value_or(""), "");

  const PlistHandle l2tpOn = withDisabled(l2tp, false), l2tpOff = withDisabled(l2tp, true);
  int reads = 0;
  for (const std::string& name : entriesOf(box, "/run/quon-test/race")) {
    if (name.rfind("read.", 0) != 0) continue;
    ++reads;
    const std::string bytes = box.read("/run/quon-test/race/" + name).value_or("");
    EXPECT_TRUE(bytes == l2tp || isRewrite(bytes, l2tpOn.get()) || isRewrite(bytes, l2tpOff.get()))
        << name << " is no whole list";
  }
  EXPECT_EQ(reads, kRounds * kReads);
  const std::string finalL2tp = *box.read(kL2tp);
  EXPECT_TRUE(isRewrite(finalL2tp, l2tpOn.get()) || isRewrite(finalL2tp, l2tpOff.get()));
  const std::string finalPptp = *box.read(kPptp);
  EXPECT_TRUE(isRewrite(finalPptp, withDisabled(pptp, false).get()) ||
              isRewrite(finalPptp, withDisabled(pptp, true).get()));

  // Only the two lists changed, and each is root's again; no temporary is left.
  for (const Change& c : diff(before, snapshot(box))) {
    EXPECT_TRUE(c.path == kL2tp || c.path == kPptp) << c.path << ": " << c.after;
  }
  EXPECT_EQ(ownerAndMode(box.host(kL2tp)), "0:10 0644");
  EXPECT_EQ(entriesOf(box, kLaunchDaemons).size(), 2u);
}

// A folder the user may change, inside the old startup item: while "del-oldstartup" removes
// the tree, the user swaps a folder in it with a link to a folder elsewhere, again and again.
// The removal never follows the link, so what the link points at stays whole.
TEST(Races, ALinkSwappedInDuringTheRemovalIsNeverFollowed) {
  REQUIRE_SANDBOX();
  constexpr int kRuns = 200;
  Sandbox box;
  box.write("/Library/Victim/keep", "x");
  box.write("/Library/Victim/sub/keep", "y");
  box.mkdir("/run/quon-test/race", 0777);
  const std::string open = "/Library/StartupItems/Quon/open";
  const std::string script =
      "cd /run/quon-test/race\n"
      "k=0; while [ $k -lt " + std::to_string(kRuns) + " ]; do\n"
      "  mkdir -p " + open + "/d/sub && touch " + open + "/d/f " + open + "/d/sub/g\n"
      "  ln -sfn /Library/Victim " + open + "/l\n"
      "  chown -R -h 1000:1000 " + open + "\n"
      "  setpriv --reuid=1000 --regid=1000 --clear-groups /bin/quon-stub exchange " + open +
      "/d " + open + "/l 100000 &\n"
      "  racer=$!\n"
      "  " + kAsFrontEnd + kHelperInside + " del-oldstartup >>out 2>>err; echo $? >>status\n"
      "  kill $racer 2>/dev/null; wait $racer 2>/dev/null\n"
      "  k=$((k+1))\n"
      "done\n";
  RunOptions o;
  o.timeout = std::chrono::seconds(120);
  const RunResult r = box.shell(script, std::nullopt, o);
  ASSERT_FALSE(r.timedOut) << r.log;
  ASSERT_EQ(r.status, 0) << r.log << r.err;
  const std::vector<std::string> statuses = lines(box.read("/run/quon-test/race/status").value_or(""));
  EXPECT_EQ(statuses, std::vector<std::string>(kRuns, "0"));
  EXPECT_EQ(box.read("/run/quon-test/race/out").value_or(""), "");
  EXPECT_EQ(box.read("/run/quon-test/race/err").value_or(""), "");
  EXPECT_EQ(box.read("/Library/Victim/keep"), "x");
  EXPECT_EQ(box.read("/Library/Victim/sub/keep"), "y");
}

}  // namespace
}  // namespace e2e
