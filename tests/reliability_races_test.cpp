// Races, in bounded loops of typed steps under a time limit: the service commands against each
// other, "uninstall" against "users", a racer swapping a folder for a link while a folder is
// removed, and a racer swapping a staged file for a link or a FIFO while it is installed. Nothing
// outside the documented targets changes, every list a reader sees is whole, and no run hangs.
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reliability.h"
#include "steps_json.h"

namespace e2e {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

constexpr const char* kRace = "/run/quon-test/race";

// `name` in the race folder.
std::string inRace(const std::string& name) { return std::string(kRace) + "/" + name; }

// Performs a race's steps, which must end well within the time limit.
RunResult race(Sandbox& box, steps::Steps race, RunOptions o = {}) {
  o.timeout = std::chrono::seconds(120);
  o.before = std::move(race);
  RunResult r = box.runStep(steps::Step{}, o);
  EXPECT_FALSE(r.timedOut) << r.log;
  EXPECT_EQ(r.status, 0) << r.log << r.err;
  return r;
}

std::string raceFile(const Sandbox& box, const std::string& name) {
  return box.read(inRace(name)).value_or("");
}

// The helper started as the front-end starts it, as step `name`: its status is the test's to
// check, and what it prints goes to files of its own in the race folder.
steps::Step helperRun(std::vector<std::string> argv, const std::string& name) {
  steps::Step helper = steps::programAs(kFrontEnd, std::move(argv));
  helper.name = name;
  helper.mayFail = true;
  helper.out = inRace("printed." + name + ".out");
  helper.err = inRace("printed." + name + ".err");
  return helper;
}
steps::Step helperRun(const std::string& word, const std::string& name) {
  return helperRun({kHelperInside, word}, name);
}

// A step of a race's bookkeeping (making, linking, copying) whose failure, as in a loop of the
// shell, does not end the race: what the test checks comes after it.
steps::Step chore(std::vector<std::string> argv, std::optional<steps::Ids> ids = std::nullopt) {
  steps::Step s = steps::program(std::move(argv));
  s.ids = std::move(ids);
  s.mayFail = true;
  return s;
}

// A racer of the user's, in the background until a later stopRacer().
steps::Step racer(std::vector<std::string> argv) {
  steps::Step s = steps::programAs(steps::user(kUser), std::move(argv));
  s.name = "racer";
  s.background = true;
  s.mayFail = true;
  return s;
}
steps::Step stopRacer() {
  steps::Step s;
  s.stop = "racer";
  return s;
}

steps::Step awaitStep(const std::string& name) {
  steps::Step s;
  s.await = name;
  return s;
}

// The statuses of the steps whose names begin with `prefix`, in their order.
std::vector<int> statusesOf(const RunResult& r, const std::string& prefix) {
  std::vector<int> out;
  for (const steps::StepResult& step : r.steps) {
    if (step.name.starts_with(prefix)) out.push_back(step.status);
  }
  return out;
}

// What the helper printed across all runs of a race (its files of helperRun()): nothing.
// Returns how many files it printed into.
int expectNothingPrinted(const Sandbox& box) {
  int files = 0;
  for (const std::string& name : namesIn(box, kRace)) {
    if (!name.starts_with("printed.")) continue;
    ++files;
    EXPECT_EQ(raceFile(box, name), "") << name;
  }
  return files;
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
  box.mkdir(kRace, 0777);
  const Snapshot before = snapshot(box);
  // Each round: the pairs in the background, the reads one after another meanwhile, then a
  // wait for the round's helpers. Each helper prints into files of its own.
  RunOptions o;
  o.timeout = std::chrono::seconds(120);
  for (int round = 0; round < kRounds; ++round) {
    const std::string tag = "." + std::to_string(round);
    for (int pair = 0; pair < kPairs; ++pair) {
      for (const char* word : {"startServer", "stopServer"}) {
        steps::Step helper = helperRun(word, word + tag + "." + std::to_string(pair));
        helper.name = word + tag;  // awaited by round
        helper.background = true;
        o.before.push_back(std::move(helper));
      }
    }
    for (int read = 0; read < kReads; ++read) {
      steps::Step copy = steps::program({"cat", kL2tp});
      copy.out = inRace("read" + tag + "." + std::to_string(read));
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
  EXPECT_EQ(expectNothingPrinted(box), 2 * 2 * kRounds * kPairs);

  const PlistHandle l2tpOn = withDisabled(l2tp, false), l2tpOff = withDisabled(l2tp, true);
  int reads = 0;
  for (const std::string& name : namesIn(box, kRace)) {
    if (name.rfind("read.", 0) != 0) continue;
    ++reads;
    const std::string bytes = raceFile(box, name);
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
    box.mkdir(kRace, 0777);
    const std::string open = c.open;
    steps::Steps rounds;
    for (int k = 0; k < kRuns; ++k) {
      rounds.push_back(chore({"mkdir", "-p", open + "/d/sub"}));
      rounds.push_back(chore({"touch", open + "/d/f", open + "/d/sub/g"}));
      rounds.push_back(chore({"ln", "-sfn", "/Library/Victim", open + "/l"}));
      rounds.push_back(chore({"chown", "-R", "-h", "1000:1000", open}));
      rounds.push_back(racer({kStubInside, "exchange", open + "/d", open + "/l", "100000"}));
      rounds.push_back(helperRun(c.word, "helper." + std::to_string(k)));
      rounds.push_back(stopRacer());
    }
    const RunResult r = race(box, std::move(rounds));
    EXPECT_EQ(statusesOf(r, "helper."), std::vector<int>(kRuns, c.status));
    EXPECT_EQ(expectNothingPrinted(box), 2 * kRuns);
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
  box.mkdir(kRace, 0777);
  RunOptions o;
  o.bwrapArgs = {"--tmpfs", kPppDir};
  // A thousand files in each folder, and a folder among the user's.
  const auto originals = [](const std::string& dir) {
    std::vector<std::string> touch = {"touch"};
    for (int i = 1; i <= 1000; ++i) touch.push_back(dir + "/orig." + std::to_string(i));
    return touch;
  };
  steps::Steps rounds;
  for (int k = 0; k < kRuns; ++k) {
    const std::string n = std::to_string(k);
    rounds.push_back(chore({"mkdir", "-p", "/etc/ppp/open", "/etc/ppp/sub"}));
    rounds.push_back(chore({"chown", "1000:1000", "/etc/ppp/open"}));
    rounds.push_back(chore(originals("/etc/ppp/sub")));
    rounds.push_back(chore(originals("/etc/ppp/open")));
    rounds.push_back(chore({"mkdir", "/etc/ppp/open/orig.dir"}));
    steps::Step adder = racer({kStubInside, "add-entries", "/etc/ppp/open", "20000"});
    adder.out = inRace("racer." + n);
    rounds.push_back(std::move(adder));
    // The helper starts once the racer's first entry is there.
    steps::Step helper = helperRun("del-users", "helper." + n);
    helper.waitFor = "/etc/ppp/open/racer.0";
    rounds.push_back(std::move(helper));
    rounds.push_back(stopRacer());
    steps::Step left = chore({"find", "/etc/ppp", "-name", "orig*"});
    left.out = inRace("left." + n);
    rounds.push_back(std::move(left));
    rounds.push_back(chore({"find", "/etc/ppp", "-mindepth", "1", "-delete"}));
  }
  const RunResult r = race(box, std::move(rounds), o);
  EXPECT_EQ(statusesOf(r, "helper."), std::vector<int>(kRuns, 0));
  EXPECT_EQ(expectNothingPrinted(box), 2 * kRuns);
  for (int k = 0; k < kRuns; ++k) {
    SCOPED_TRACE("run " + std::to_string(k));
    EXPECT_EQ(raceFile(box, "left." + std::to_string(k)), "")
        << "an entry from before the run is left";
    EXPECT_TRUE(raceFile(box, "racer." + std::to_string(k)).starts_with("adding\n"))
        << "a racer was not adding yet when the helper started";
  }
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
    for (const std::vector<std::string>& swap :
         {std::vector<std::string>{"ln", "-s", "/var/db/root-only", "/tmp/swap"},
          std::vector<std::string>{"mkfifo", "/tmp/swap"}}) {
      SCOPED_TRACE(std::string(c.word) + ": " + swap[0]);
      Sandbox box;
      box.write("/var/db/root-only", "only root may read this", 0600);
      box.mkdir(kPppDir);
      box.mkdir(kRace, 0777);
      box.write(inRace("content"), content);
      const Snapshot before = snapshot(box);
      // copystartup never replaces, so each round starts without an installed list. What is
      // installed is described (its type, owner and mode) and copied as it is: a link as a
      // link, a FIFO as a FIFO, never read.
      steps::Steps rounds;
      for (int k = 0; k < kRuns; ++k) {
        const std::string n = std::to_string(k);
        rounds.push_back(chore({"rm", "-f", c.installed}));
        rounds.push_back(chore({"cp", inRace("content"), c.staged}, steps::user(kUser)));
        rounds.push_back(chore(swap, steps::user(kUser)));
        rounds.push_back(racer({kStubInside, "exchange", c.staged, "/tmp/swap", "100000"}));
        rounds.push_back(helperRun(c.word, "helper." + n));
        rounds.push_back(stopRacer());
        steps::Step describe = chore({"stat", "-c", "%F %u:%g %a", c.installed});
        describe.out = inRace("installed." + n);
        rounds.push_back(std::move(describe));
        rounds.push_back(chore({"cp", "-a", c.installed, inRace("copy." + n)}));
        rounds.push_back(chore({"rm", "-f", c.staged, "/tmp/swap"}));
      }
      rounds.push_back(chore({"rm", "-f", c.installed}));
      const RunResult r = race(box, std::move(rounds));
      EXPECT_EQ(statusesOf(r, "helper."), std::vector<int>(kRuns, 0));
      EXPECT_EQ(expectNothingPrinted(box), 2 * kRuns);
      std::set<std::string> attributes;
      for (int k = 0; k < kRuns; ++k) {
        const std::string n = std::to_string(k);
        const std::string installed = raceFile(box, "installed." + n);
        if (installed.empty()) continue;  // nothing was installed
        EXPECT_TRUE(installed.starts_with("regular file ")) << n << ": " << installed;
        if (!installed.starts_with("regular file ")) continue;
        EXPECT_EQ(raceFile(box, "copy." + n), content) << n << ": not the staged file";
        attributes.insert(installed.substr(std::string("regular file ").size()));
      }
      EXPECT_FALSE(attributes.empty()) << "the staged file was never installed";
      EXPECT_EQ(attributes, std::set<std::string>{std::string(c.attributes) + "\n"});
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
  box.mkdir(kRace, 0777);
  box.write(inRace("old"), oldList);
  box.write(inRace("new"), newList);
  box.write(inRace("secrets"), "secrets");
  const Snapshot before = snapshot(box);
  // The two loops and the reader each run as a nested run of steps in the background; the
  // reader copies the list and describes it until both loops have ended.
  const auto nested = [&box](const std::string& name, const steps::Steps& loop) {
    box.write(inRace(name + ".json"), steps::toJson(loop).dump());
    steps::Step run =
        steps::program({kStepsInside, inRace(name + ".json"), inRace(name + ".results.json")});
    run.name = name;
    run.background = true;
    run.mayFail = true;
    return run;
  };
  steps::Steps all;
  for (int round = 0; round < kRounds; ++round) {
    const std::string tag = std::to_string(round);
    steps::Steps users, uninstalls, reads;
    for (int i = 0; i < kRuns; ++i) {
      const std::string n = tag + "." + std::to_string(i);
      users.push_back(chore({"cp", inRace("new"), "/tmp/users.plist"}, steps::user(kUser)));
      users.push_back(chore({"cp", inRace("secrets"), "/tmp/chap-secrets"}, steps::user(kUser)));
      users.push_back(helperRun("users", "users." + n));
      uninstalls.push_back(helperRun("uninstall", "uninstall." + n));
    }
    for (int j = 0; j < kMaxReads; ++j) {
      const std::string n = tag + "." + std::to_string(j);
      reads.push_back(chore({"cp", "/etc/ppp/users.plist", inRace("read." + n)}));
      steps::Step describe = chore({"stat", "-c", "%u:%g %a", "/etc/ppp/users.plist"});
      describe.out = inRace("attributes." + n);
      reads.push_back(std::move(describe));
    }
    all.push_back(chore({"mkdir", "-p", "/etc/ppp"}));
    all.push_back(chore({"cp", inRace("old"), "/etc/ppp/users.plist"}));
    all.push_back(chore({"chown", "0:10", "/etc/ppp/users.plist"}));
    all.push_back(chore({"chmod", "600", "/etc/ppp/users.plist"}));
    all.push_back(nested("users-loop." + tag, users));
    all.push_back(nested("uninstall-loop." + tag, uninstalls));
    all.push_back(nested("reads." + tag, reads));
    all.push_back(awaitStep("users-loop." + tag));
    all.push_back(awaitStep("uninstall-loop." + tag));
    steps::Step stopReads;
    stopReads.stop = "reads." + tag;
    all.push_back(std::move(stopReads));
    all.push_back(chore({"cp", "-a", "/etc/ppp/users.plist", inRace("final." + tag)}));
    steps::Step left = chore({"ls", "-A", "/etc/ppp"});
    left.out = inRace("left." + tag);
    all.push_back(std::move(left));
    all.push_back(chore({"rm", "-rf", "/etc/ppp", "/tmp/users.plist", "/tmp/chap-secrets"}));
  }
  race(box, std::move(all));

  std::map<std::string, int> statuses;
  for (int round = 0; round < kRounds; ++round) {
    const std::string tag = std::to_string(round);
    for (const char* loop : {"users-loop.", "uninstall-loop."}) {
      const std::optional<std::string> results = box.read(inRace(loop + tag + ".results.json"));
      ASSERT_TRUE(results) << loop << tag << " left no results";
      for (const steps::StepResult& step :
           steps::resultsFromJson(nlohmann::json::parse(*results))) {
        if (!step.name.empty())
          ++statuses[step.name.substr(0, step.name.find('.')) + " " + std::to_string(step.status)];
      }
    }
    const std::optional<std::string> final = box.read(inRace("final." + tag));
    EXPECT_TRUE(!final || *final == oldList || *final == newList) << tag << ": torn";
    for (const std::string& name : lines(raceFile(box, "left." + tag))) {
      EXPECT_TRUE(name == "users.plist" || name == "chap-secrets") << tag << ": left " << name;
    }
  }
  EXPECT_EQ(statuses, (std::map<std::string, int>{{"uninstall 255", kRounds * kRuns},
                                                  {"users 0", kRounds * kRuns}}));
  EXPECT_EQ(expectNothingPrinted(box), 2 * 2 * kRounds * kRuns);
  std::set<std::string> attributes;
  for (const std::string& name : namesIn(box, kRace)) {
    if (!name.starts_with("attributes.")) continue;
    for (const std::string& line : lines(raceFile(box, name))) attributes.insert(line);
  }
  EXPECT_EQ(attributes, std::set<std::string>{"0:10 600"});
  std::set<std::string> seen;
  for (const std::string& name : namesIn(box, kRace)) {
    if (!name.starts_with("read.")) continue;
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
  box.mkdir(kRace, 0777);
  box.write(inRace("first"), "first list");
  box.write(inRace("second"), "second list");
  steps::Steps turns;
  turns.push_back(chore({"cp", inRace("first"), "/tmp/users.plist"}, steps::user(kUser)));
  steps::Step slow = helperRun({"strace", "-f", "-b", "execve", "-qqq", "-o", "/dev/null", "-e",
                                "inject=fchmod:delay_enter=2000000:when=1", kHelperInside, "users"},
                               "first");
  slow.env = {"LSAN_OPTIONS=detect_leaks=0"};  // no leak check under a tracer
  slow.background = true;
  turns.push_back(std::move(slow));
  // The first run's temporary, once it shows (nothing when it never does).
  steps::Step live =
      chore({kStubInside, "await-entry", kPppDir, ".quon-", ".quon-LeftBehind_0.tmp"});
  live.out = inRace("live");
  turns.push_back(std::move(live));
  turns.push_back(chore({"sleep", "0.2"}));
  turns.push_back(chore({"rm", "/tmp/users.plist"}, steps::user(kUser)));
  turns.push_back(chore({"cp", inRace("second"), "/tmp/users.plist"}, steps::user(kUser)));
  turns.push_back(helperRun("users", "second"));
  turns.push_back(awaitStep("first"));
  const RunResult r = race(box, std::move(turns));
  EXPECT_NE(raceFile(box, "live"), "") << "the first run's temporary never showed";
  EXPECT_EQ(statusesOf(r, "second"), std::vector<int>{0});
  EXPECT_EQ(statusesOf(r, "first"), std::vector<int>{0});
  EXPECT_EQ(expectNothingPrinted(box), 4);
  EXPECT_EQ(box.read(kUserList), "second list") << "the second run did not wait its turn";
  EXPECT_EQ(namesIn(box, kPppDir), std::vector<std::string>{"users.plist"});
  EXPECT_FALSE(box.exists(kStagedUserList));
}

}  // namespace
}  // namespace e2e
