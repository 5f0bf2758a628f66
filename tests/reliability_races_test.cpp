// Races, in bounded loops under a time limit: the service commands against each other,
// "uninstall" against "users", a racer swapping a folder for a link while a folder is removed,
// and a racer swapping a staged file for a link or a FIFO while it is installed. Nothing outside
// the documented targets changes, every list a reader sees is whole, and no run hangs.
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "reliability.h"

namespace e2e {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs a race script (in /run/quon-test/race) that must end well within the time limit.
RunResult race(Sandbox& box, const std::string& script) {
  RunOptions o;
  o.timeout = std::chrono::seconds(120);
  RunResult r = box.shell("cd /run/quon-test/race\n" + script, std::nullopt, o);
  EXPECT_FALSE(r.timedOut) << r.log;
  EXPECT_EQ(r.status, 0) << r.log << r.err;
  return r;
}

std::string raceFile(const Sandbox& box, const std::string& name) {
  return box.read("/run/quon-test/race/" + name).value_or("");
}

// What the helper printed across all runs of a race: nothing.
void expectNothingPrinted(const Sandbox& box) {
  EXPECT_EQ(raceFile(box, "out"), "");
  EXPECT_EQ(raceFile(box, "err"), "");
}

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
  // Each round: the pairs in the background, the reads one after another meanwhile, then a
  // wait for the round's helpers. Each helper prints into files of its own.
  RunOptions o;
  o.timeout = std::chrono::seconds(120);
  for (int round = 0; round < kRounds; ++round) {
    const std::string tag = "." + std::to_string(round);
    for (int pair = 0; pair < kPairs; ++pair) {
      for (const char* word : {"startServer", "stopServer"}) {
        steps::Step helper = steps::programAs(kFrontEnd, {kHelperInside, word});
        helper.name = word + tag;
        helper.background = true;
        helper.mayFail = true;  // its status is the test's to check
        const std::string printed =
            "/run/quon-test/race/printed." + helper.name + "." + std::to_string(pair);
        helper.out = printed + ".out";
        helper.err = printed + ".err";
        o.before.push_back(std::move(helper));
      }
    }
    for (int read = 0; read < kReads; ++read) {
      steps::Step copy = steps::program({"cat", kL2tp});
      copy.out = "/run/quon-test/race/read" + tag + "." + std::to_string(read);
      o.before.push_back(std::move(copy));
    }
    for (const char* word : {"startServer", "stopServer"}) {
      steps::Step wait;
      wait.await = word + tag;
      o.before.push_back(std::move(wait));
    }
  }
  const RunResult r = box.runStep(steps::Step{}, o);
  ASSERT_FALSE(r.timedOut) << r.log;
  ASSERT_EQ(r.status, 0) << r.log << r.err;

  int helpers = 0;
  for (const steps::StepResult& step : r.steps) {
    if (!step.name.starts_with("startServer.") && !step.name.starts_with("stopServer.")) continue;
    ++helpers;
    EXPECT_EQ(step.status, 0) << step.name << " " << step.failure;
  }
  EXPECT_EQ(helpers, 2 * kRounds * kPairs);
  int printedFiles = 0;
  for (const std::string& name : namesIn(box, "/run/quon-test/race")) {
    if (!name.starts_with("printed.")) continue;
    ++printedFiles;
    EXPECT_EQ(raceFile(box, name), "") << name;
  }
  EXPECT_EQ(printedFiles, 2 * 2 * kRounds * kPairs);

  const PlistHandle l2tpOn = withDisabled(l2tp, false), l2tpOff = withDisabled(l2tp, true);
  int reads = 0;
  for (const std::string& name : namesIn(box, "/run/quon-test/race")) {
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

  // Only the two lists changed, and each is root's again with its own group; no temporary is
  // left.
  for (const Change& c : diff(before, snapshot(box))) {
    EXPECT_TRUE(c.path == kL2tp || c.path == kPptp) << c.path << ": " << c.after;
  }
  EXPECT_EQ(ownerAndMode(box.host(kL2tp)), "0:0 0644");
  EXPECT_EQ(namesIn(box, kLaunchDaemons).size(), 2u);
}

// A folder the user may change, inside a folder a command removes: while the command removes
// the tree, the user swaps a folder in it with a link to a folder elsewhere, again and again.
// The removal never follows the link, so what the link points at stays whole.
TEST(Races, ALinkSwappedInDuringARemovalIsNeverFollowed) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* word;
    const char* open;  // the user's folder inside what the command removes
    int status;
  };
  constexpr int kRuns = 150;
  for (const Case& c : {Case{"del-oldstartup", "/Library/StartupItems/Quon/open", 0},
                        Case{"del-users", "/etc/ppp/open", 0},
                        Case{"uninstall", "/Library/Application Support/Quon/open", 255}}) {
    SCOPED_TRACE(c.word);
    Sandbox box;
    box.write("/Library/Victim/keep", "x");
    box.write("/Library/Victim/sub/keep", "y");
    box.mkdir("/run/quon-test/race", 0777);
    race(box, fill(R"sh(k=0; while [ $k -lt @RUNS@ ]; do
  mkdir -p '@OPEN@/d/sub' && touch '@OPEN@/d/f' '@OPEN@/d/sub/g'
  ln -sfn /Library/Victim '@OPEN@/l'
  chown -R -h 1000:1000 '@OPEN@'
  @AS_USER@/bin/quon-stub exchange '@OPEN@/d' '@OPEN@/l' 100000 &
  racer=$!
  @HELPER@ @WORD@ >>out 2>>err; echo $? >>status
  kill $racer 2>/dev/null; wait $racer 2>/dev/null
  k=$((k+1))
done
)sh",
                   {{"RUNS", std::to_string(kRuns)},
                    {"OPEN", c.open},
                    {"AS_USER", kAsUser},
                    {"HELPER", std::string(kAsFrontEnd) + kHelperInside},
                    {"WORD", c.word}}));
    EXPECT_EQ(lines(raceFile(box, "status")),
              std::vector<std::string>(kRuns, std::to_string(c.status)));
    expectNothingPrinted(box);
    EXPECT_EQ(box.read("/Library/Victim/keep"), "x");
    EXPECT_EQ(box.read("/Library/Victim/sub/keep"), "y");
  }
}

// A racer of the user's adds files and folders to a folder of its own inside /etc/ppp, as fast
// as it can, from before "del-users" starts until it ends, while the helper removes the tree
// (on a tmpfs, for speed). Each run ends, and whatever is left is the racer's: every entry that
// was there before the run is gone.
TEST(Races, EntriesAddedDuringARemoval) {
  REQUIRE_SANDBOX();
  constexpr int kRuns = 30;
  Sandbox box;
  box.mkdir("/run/quon-test/race", 0777);
  RunOptions o;
  o.timeout = std::chrono::seconds(120);
  o.bwrapArgs = {"--tmpfs", kPppDir};
  const RunResult r = box.shell(fill(R"sh(cd /run/quon-test/race
k=0; while [ $k -lt @RUNS@ ]; do
  mkdir -p /etc/ppp/open /etc/ppp/sub && chown 1000:1000 /etc/ppp/open
  (cd /etc/ppp/sub && seq 1000 | sed 's/^/orig./' | xargs touch)
  (cd /etc/ppp/open && seq 1000 | sed 's/^/orig./' | xargs touch && mkdir orig.dir)
  @AS_USER@/bin/quon-stub add-entries /etc/ppp/open 20000 >racer.$k &
  racer=$!
  i=0; while ! grep -q adding racer.$k && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done
  head -n 1 racer.$k >>started
  @HELPER@ del-users >>out 2>>err; echo $? >>status
  kill $racer 2>/dev/null; wait $racer 2>/dev/null
  find /etc/ppp -name 'orig*' >>left
  find /etc/ppp -mindepth 1 -delete
  k=$((k+1))
done
)sh",
                                     {{"RUNS", std::to_string(kRuns)},
                                      {"AS_USER", kAsUser},
                                      {"HELPER", std::string(kAsFrontEnd) + kHelperInside}}),
                                std::nullopt, o);
  EXPECT_FALSE(r.timedOut) << r.log;
  EXPECT_EQ(r.status, 0) << r.log << r.err;
  EXPECT_EQ(lines(raceFile(box, "status")), std::vector<std::string>(kRuns, "0"));
  expectNothingPrinted(box);
  EXPECT_EQ(raceFile(box, "left"), "") << "an entry from before the run is left";
  EXPECT_EQ(lines(raceFile(box, "started")), std::vector<std::string>(kRuns, "adding"))
      << "a racer was not adding yet when the helper started";
}

// The user swaps a staged file, again and again while the command runs, with a link to a file
// only root may read, or with a FIFO. What gets installed is the staged file or nothing: never
// what the link points at, never a link or a FIFO; no run hangs, and nothing else changes.
TEST(Races, AStagedFileSwappedForALinkOrAFifoIsNeverInstalled) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* word;
    const char* staged;     // the one the racer swaps
    const char* installed;  // where it goes
    const char* attributes;
  };
  constexpr int kRuns = 50;
  const std::string content = fixtureBytes("plistlib/xml.plist");
  for (const Case& c : {Case{"users", kStagedUserList, kUserList, "0:10 600"},
                        Case{"remote-access", kStagedConfig, kConfig, "0:10 644"},
                        Case{"copystartup", kStagedL2tp, kL2tp, "0:10 644"}}) {
    for (const char* swap : {"ln -s /var/db/root-only /tmp/swap", "mkfifo /tmp/swap"}) {
      SCOPED_TRACE(std::string(c.word) + ": " + swap);
      Sandbox box;
      box.write("/var/db/root-only", "only root may read this", 0600);
      box.mkdir(kPppDir);
      box.mkdir("/run/quon-test/race", 0777);
      box.write("/run/quon-test/race/content", content);
      const Snapshot before = snapshot(box);
      // copystartup never replaces, so each round starts without an installed list.
      race(box, fill(R"sh(k=0; while [ $k -lt @RUNS@ ]; do
  rm -f '@INSTALLED@'
  @AS_USER@sh -c "cp content '@STAGED@' && @SWAP@"
  @AS_USER@/bin/quon-stub exchange '@STAGED@' /tmp/swap 100000 &
  racer=$!
  @HELPER@ @WORD@ >>out 2>>err; echo $? >>status
  kill $racer 2>/dev/null; wait $racer 2>/dev/null
  if [ -L '@INSTALLED@' ] || [ -p '@INSTALLED@' ]; then echo "$k: a link or FIFO" >>bad
  elif [ -e '@INSTALLED@' ]; then
    cmp -s '@INSTALLED@' content || echo "$k: not the staged file" >>bad
    echo "$(stat -c '%u:%g %a' '@INSTALLED@')" >>attributes
  fi
  rm -f '@STAGED@' /tmp/swap
  k=$((k+1))
done
rm -f '@INSTALLED@'
)sh",
                     {{"RUNS", std::to_string(kRuns)},
                      {"INSTALLED", c.installed},
                      {"STAGED", c.staged},
                      {"SWAP", swap},
                      {"AS_USER", kAsUser},
                      {"HELPER", std::string(kAsFrontEnd) + kHelperInside},
                      {"WORD", c.word}}));
      EXPECT_EQ(lines(raceFile(box, "status")), std::vector<std::string>(kRuns, "0"));
      expectNothingPrinted(box);
      EXPECT_EQ(raceFile(box, "bad"), "");
      const std::vector<std::string> attributes = lines(raceFile(box, "attributes"));
      EXPECT_FALSE(attributes.empty()) << "the staged file was never installed";
      EXPECT_EQ(std::set<std::string>(attributes.begin(), attributes.end()),
                std::set<std::string>{c.attributes});
      for (const Change& change : diff(before, snapshot(box))) {
        ADD_FAILURE() << change.path << ": " << change.before << " -> " << change.after;
      }
    }
  }
}

// "users" and "uninstall" each run again and again at the same time on an installed system,
// the user staging a new list before each "users", while a reader copies the installed list
// and looks at its attributes as fast as it can. Every run ends with its documented status,
// every copy is one whole list, the list is always root's and private, and no temporary or
// other file is left.
TEST(Races, UninstallAgainstUsers) {
  REQUIRE_SANDBOX();
  constexpr int kRounds = 2, kRuns = 100, kMaxReads = 3000;
  Sandbox box;
  const std::string oldList = fixtureBytes("launchd/missing_req_keys.plist");
  const std::string newList = fixtureBytes("plistlib/xml.plist");
  box.mkdir("/run/quon-test/race", 0777);
  box.write("/run/quon-test/race/old", oldList);
  box.write("/run/quon-test/race/new", newList);
  const Snapshot before = snapshot(box);
  race(box, fill(R"sh(r=0; while [ $r -lt @ROUNDS@ ]; do
  mkdir -p /etc/ppp
  cp old /etc/ppp/users.plist && chown 0:10 /etc/ppp/users.plist && chmod 600 /etc/ppp/users.plist
  rm -f done.users done.uninstall
  (i=0; while [ $i -lt @RUNS@ ]; do
    @AS_USER@sh -c 'cp new /tmp/users.plist && printf secrets >/tmp/chap-secrets'
    @HELPER@ users >>out 2>>err; echo "users $?" >>status; i=$((i+1))
  done; touch done.users) &
  (i=0; while [ $i -lt @RUNS@ ]; do
    @HELPER@ uninstall >>out 2>>err; echo "uninstall $?" >>status; i=$((i+1))
  done; touch done.uninstall) &
  j=0; while [ $j -lt @MAX_READS@ ] && ! { [ -e done.users ] && [ -e done.uninstall ]; }; do
    if cat /etc/ppp/users.plist >read 2>/dev/null; then mv read read.$r.$j; fi
    stat -c '%u:%g %a' /etc/ppp/users.plist >>attributes 2>/dev/null
    j=$((j+1))
  done
  wait
  if [ -e /etc/ppp/users.plist ]; then
    cmp -s /etc/ppp/users.plist old || cmp -s /etc/ppp/users.plist new || echo "$r: torn" >>bad
  fi
  for f in /etc/ppp/* /etc/ppp/.[!.]*; do
    case "$f" in /etc/ppp/users.plist|/etc/ppp/chap-secrets|'/etc/ppp/*'|'/etc/ppp/.[!.]*') ;;
    *) echo "$r: left $f" >>bad ;; esac
  done
  rm -rf /etc/ppp /tmp/users.plist /tmp/chap-secrets
  r=$((r+1))
done
)sh",
                 {{"ROUNDS", std::to_string(kRounds)},
                  {"RUNS", std::to_string(kRuns)},
                  {"MAX_READS", std::to_string(kMaxReads)},
                  {"AS_USER", kAsUser},
                  {"HELPER", std::string(kAsFrontEnd) + kHelperInside}}));

  std::map<std::string, int> statuses;
  for (const std::string& s : lines(raceFile(box, "status"))) ++statuses[s];
  EXPECT_EQ(statuses, (std::map<std::string, int>{{"uninstall 255", kRounds * kRuns},
                                                  {"users 0", kRounds * kRuns}}));
  expectNothingPrinted(box);
  EXPECT_EQ(raceFile(box, "bad"), "");
  const std::vector<std::string> attributes = lines(raceFile(box, "attributes"));
  EXPECT_EQ(std::set<std::string>(attributes.begin(), attributes.end()),
            std::set<std::string>{"0:10 600"});
  std::set<std::string> seen;
  for (const std::string& name : namesIn(box, "/run/quon-test/race")) {
    if (name.rfind("read.", 0) != 0) continue;
    const std::string bytes = raceFile(box, name);
    EXPECT_TRUE(bytes == oldList || bytes == newList) << name << " is no whole list";
    seen.insert(bytes == newList ? "new" : "old");
  }
  EXPECT_TRUE(seen.contains("new")) << "the reader never saw an installed list";
  // Without a keychain, uninstall makes none.
  for (const Change& change : diff(before, snapshot(box))) {
    ADD_FAILURE() << change.path << ": " << change.before << " -> " << change.after;
  }
}

// Two "users" runs at once: the first is held (by strace) just before it sets its copy's mode,
// its temporary already in /etc/ppp, while the second comes with a list staged meanwhile. The
// first removed the temporary a killed helper left there; the second waits for the install
// lock rather than take the first's live temporary for one left behind, so both lists are
// installed, the second's last.
TEST(Races, TwoInstallsTakeTurnsAndNeverRemoveEachOthersTemporary) {
  REQUIRE_STRACE();
  Sandbox box;
  box.mkdir(kPppDir);
  box.write("/etc/ppp/.quon-LeftBehind_0.tmp", "a killed helper's partial copy", 0600);
  box.mkdir("/run/quon-test/race", 0777);
  box.write("/run/quon-test/race/first", "first list");
  box.write("/run/quon-test/race/second", "second list");
  race(box, fill(R"sh(@AS_USER@cp first /tmp/users.plist
env LSAN_OPTIONS=detect_leaks=0 @AS_FRONT_END@strace -f -b execve -qqq -o /dev/null \
  -e inject=fchmod:delay_enter=2000000:when=1 @HELPER_PATH@ users >>out 2>>err &
slow=$!
live() { ls -A /etc/ppp | grep '^\.quon-' | grep -vx '.quon-LeftBehind_0.tmp'; }
i=0; while [ -z "$(live)" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done
live >live
sleep 0.2
@AS_USER@sh -c 'rm /tmp/users.plist && cp second /tmp/users.plist'
@HELPER@ users >>out 2>>err; echo "second $?" >>status
wait $slow; echo "first $?" >>status
)sh",
                 {{"AS_USER", kAsUser},
                  {"AS_FRONT_END", kAsFrontEnd},
                  {"HELPER_PATH", kHelperInside},
                  {"HELPER", std::string(kAsFrontEnd) + kHelperInside}}));
  EXPECT_NE(raceFile(box, "live"), "") << "the first run's temporary never showed";
  EXPECT_EQ(lines(raceFile(box, "status")), (std::vector<std::string>{"second 0", "first 0"}));
  expectNothingPrinted(box);
  EXPECT_EQ(box.read(kUserList), "second list") << "the second run did not wait its turn";
  EXPECT_EQ(namesIn(box, kPppDir), std::vector<std::string>{"users.plist"});
  EXPECT_FALSE(box.exists(kStagedUserList));
}

}  // namespace
}  // namespace e2e
