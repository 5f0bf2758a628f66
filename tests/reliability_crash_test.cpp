// Crash consistency: the helper is killed with SIGKILL just before each of its file-changing
// system calls in turn (strace's fault injection), and after every kill each target is its old
// or its new file, whole, and no temporary is left under a name ending in ".plist"; a staged
// file is still staged or installed, never lost. The keychain store, killed anywhere in its
// first store, is missing or sound with at most one shared-secret item; killed anywhere in an
// update or a deletion, it is sound with the item in its old or its new state.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "keychain_e2e.h"
#include "reliability.h"

namespace e2e {
namespace {

struct Target {
  const char* path;
  std::optional<std::string> old;                 // nothing: the target starts out missing
  std::function<bool(const std::string&)> isNew;  // whether the bytes are the new file
  const char* attributes = "0:10 0644";           // of the new file
  bool isList = true;                             // whether it must parse as a property list
};

// A file the front-end's user staged in /tmp for the command to install at `installed`.
struct Staged {
  const char* path;
  std::string content;
  const char* installed;
};

struct Scenario {
  const char* name;
  std::vector<std::string> args;
  std::function<void(Sandbox&)> prepare;  // what stays put across runs
  std::vector<Target> targets;
  std::vector<Staged> staged = {};
  // The system calls a kill is put before, one family at a time; each family is counted
  // separately, from the first call of the run (the loader's and setpriv's included).
  std::vector<std::string> syscalls = {
      "openat", "write", "fchown", "fchmod", "fsync", "renameat,renameat2", "unlinkat"};
};

// An install copies in the kernel and links where it must not replace.
const std::vector<std::string> kInstallSyscalls = {
    "openat", "copy_file_range",           "fchown",  "fchmod",
    "fsync",  "renameat,renameat2,linkat", "unlinkat"};
constexpr int kMaxPoints = 120;

void restore(Sandbox& box, const Scenario& s) {
  for (const Target& t : s.targets) {
    const std::string dir = std::string(t.path).substr(0, std::string(t.path).rfind('/'));
    for (const std::string& name : namesIn(box, dir)) {
      if (name.rfind(".quon-", 0) == 0) (void)::unlink(box.host(childOf(dir, name)).c_str());
    }
    if (t.old) {
      box.write(t.path, *t.old, 0600, kUser, kUser);
    } else {
      (void)::unlink(box.host(t.path).c_str());
    }
  }
  for (const Staged& f : s.staged) box.write(f.path, f.content, 0644, kUser, kUser);
}

// Every staged file is still in /tmp as it was, or installed; after a complete run, only
// what was not installed is left there. Nothing else appears in /tmp.
void checkStaged(const Sandbox& box, const Scenario& s, bool killed) {
  std::set<std::string> names;
  for (const Staged& f : s.staged) {
    SCOPED_TRACE(f.path);
    names.insert(std::string(f.path).substr(5));
    const std::optional<std::string> staged = box.read(f.path);
    const bool installed = box.read(f.installed) == f.content;
    EXPECT_TRUE(staged == f.content || installed) << "the staged file is lost";
    if (staged) {
      EXPECT_EQ(*staged, f.content);
      EXPECT_EQ(ownerAndMode(box.host(f.path)), "1000:1000 0644");
    }
    if (!killed) {
      EXPECT_FALSE(staged && installed) << "installed, but still staged";
    }
  }
  for (const std::string& name : namesIn(box, "/tmp")) {
    EXPECT_TRUE(names.contains(name)) << "/tmp/" << name;
  }
}

// Checks every target after one run; true when each of them is its new file.
bool checkTargets(const Sandbox& box, const Scenario& s, bool killed) {
  bool allNew = true;
  for (const Target& t : s.targets) {
    SCOPED_TRACE(t.path);
    const std::optional<std::string> now = box.read(t.path);
    const bool isOld = now == t.old;
    const bool isNew = now && t.isNew(*now);
    EXPECT_TRUE(isOld || isNew) << "neither the old nor the new file";
    if (isNew && !isOld) {
      EXPECT_EQ(ownerAndMode(box.host(t.path)), t.attributes);
    }
    if (now && t.isList) {
      EXPECT_NE(parsePlist(*now), nullptr) << "does not parse";
    }
    allNew = allNew && isNew;
    const std::string path = t.path;
    const std::string dir = path.substr(0, path.rfind('/'));
    for (const std::string& name : namesIn(box, dir)) {
      if (childOf(dir, name) == path) continue;
      bool known = false;
      for (const Target& other : s.targets) known = known || childOf(dir, name) == other.path;
      if (known) continue;
      EXPECT_FALSE(name.ends_with(".plist")) << name;
      EXPECT_TRUE(killed) << "left after a complete run: " << name;
      EXPECT_EQ(name.rfind(".quon-", 0), 0u) << name;
    }
  }
  return allNew;
}

constexpr const char* kEnds = "/run/quon-test/ends";

void killAtEveryPoint(const Scenario& s) {
  SCOPED_TRACE(s.name);
  Sandbox box;
  s.prepare(box);
  int kills = 0;
  for (const std::string& syscall : s.syscalls) {
    SCOPED_TRACE(syscall);
    bool ended = false;
    for (int n = 1; n <= kMaxPoints && !ended; ++n) {
      SCOPED_TRACE("killed before call " + std::to_string(n));
      restore(box, s);
      const RunResult r = box.run(
          s.args, traced({syscall + ":signal=SIGKILL:when=" + std::to_string(n)}, {}, kEnds));
      ASSERT_FALSE(r.timedOut) << r.log;
      ASSERT_TRUE(r.status == kKilled || r.status == 0) << r.status << r.log << r.err;
      // The service commands' worker may be the one killed, and the helper then ends with 0.
      // strace shows a call that never returned (" = ?"): the process died in it.
      const std::string ends = box.read(kEnds).value_or("");
      const bool killed = r.status == kKilled || ends.find(" = ?\n") != std::string::npos ||
                          ends.find("killed by SIGKILL") != std::string::npos;
      const bool allNew = checkTargets(box, s, killed);
      checkStaged(box, s, killed);
      if (killed) {
        ++kills;
        continue;
      }
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(allNew) << "a run that ended did not write every target";
      ended = true;
    }
    EXPECT_TRUE(ended) << "more than " << kMaxPoints << " calls: the later ones were never hit";
  }
  // Every family occurs in each of these commands, but "unlinkat" in a service command.
  EXPECT_GE(kills, static_cast<int>(s.syscalls.size()) - 1);
}

std::function<bool(const std::string&)> is(const std::string& expected) {
  return [expected](const std::string& bytes) { return bytes == expected; };
}

Scenario serviceScenario(const char* word, bool disabled) {
  const std::string l2tp = fixtureBytes("launchd/com.openssh.sshd.plist");
  const std::string pptp = fixtureBytes("launchd/com.apple.racoon.ipsec-305.binary.plist");
  auto rewriteOf = [disabled](const std::string& original) {
    auto expected = std::make_shared<PlistHandle>(withDisabled(original, disabled));
    return [expected](const std::string& bytes) { return isRewrite(bytes, expected->get()); };
  };
  return Scenario{word,
                  {word},
                  [](Sandbox& box) { box.write(kConfig, bothServices()); },
                  // The rewrite keeps the old list's group and mode (the user's 0600).
                  {{kL2tp, l2tp, rewriteOf(l2tp), "0:1000 0600"},
                   {kPptp, pptp, rewriteOf(pptp), "0:1000 0600"}}};
}

TEST(CrashConsistency, StartServer) {
  REQUIRE_STRACE();
  killAtEveryPoint(serviceScenario("startServer", false));
}

TEST(CrashConsistency, StopServer) {
  REQUIRE_STRACE();
  killAtEveryPoint(serviceScenario("stopServer", true));
}

// The marker is written only after the version file, so a marker from this run means the
// version file is new too.
TEST(CrashConsistency, FileChecks) {
  REQUIRE_STRACE();
  const Scenario s{"fileChecks",
                   {"fileChecks", "2.0"},
                   [](Sandbox& box) {
                     box.copyFixture("systemversion/10.7.2.plist", kSystemVersion);
                     box.mkdir(kSupport);
                   },
                   {{kVersion, "1.0", is("2.0"), "0:10 0644", false},
                    {kMarker, std::nullopt, is("Upgraded"), "0:10 0644", false}}};
  killAtEveryPoint(s);
}

TEST(CrashConsistency, Users) {
  REQUIRE_STRACE();
  const std::string oldList = fixtureBytes("launchd/missing_req_keys.plist");
  const std::string newList = fixtureBytes("plistlib/xml.plist");
  const std::string oldSecrets = fixtureBytes("ppp/chapsecrets.xl2tpd.sample");
  const std::string newSecrets = fixtureBytes("ppp/chap-secrets.apple-ppp");
  Scenario s{
      "users",
      {"users"},
      [](Sandbox& box) { box.mkdir(kPppDir); },
      {{kUserList, oldList, is(newList), "0:10 0600"},
       {kChapSecrets, oldSecrets, is(newSecrets), "0:10 0600", false}},
      {{kStagedUserList, newList, kUserList}, {kStagedChapSecrets, newSecrets, kChapSecrets}},
      kInstallSyscalls};
  killAtEveryPoint(s);
}

TEST(CrashConsistency, RemoteAccess) {
  REQUIRE_STRACE();
  const std::string staged = fixtureBytes("ras/com.apple.RemoteAccessServers.vpnd5-template.plist");
  Scenario s{"remote-access",
             {"remote-access"},
             [](Sandbox&) {},
             {{kConfig, bothServices(), is(staged)}},
             {{kStagedConfig, staged, kConfig}},
             kInstallSyscalls};
  killAtEveryPoint(s);
}

// Neither list is installed yet, so both are linked in.
TEST(CrashConsistency, Copystartup) {
  REQUIRE_STRACE();
  const std::string l2tp = fixtureBytes("launchd/com.apple.racoon.ipsec-164.9.binary.plist");
  const std::string pptp = fixtureBytes("launchd/org.apache.httpd.plist");
  Scenario s{"copystartup",
             {"copystartup"},
             [](Sandbox&) {},
             {{kL2tp, std::nullopt, is(l2tp)}, {kPptp, std::nullopt, is(pptp)}},
             {{kStagedL2tp, l2tp, kL2tp}, {kStagedPptp, pptp, kPptp}},
             kInstallSyscalls};
  killAtEveryPoint(s);
}

// The first "keychain" makes the key, the store and the item; killed at each of its
// file-changing calls in turn, it leaves no store or a sound one with at most the one item,
// and the next run ends up with exactly one item: a kill never leaves a keychain that a later
// run cannot use, nor one where it would add a second item.
TEST(CrashConsistency, KeychainKilledAnywhereInTheFirstStore) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  const std::string itemsOfOurs =
      "SELECT count(*) FROM items WHERE service = CAST('com.apple.net.racoon' AS BLOB)"
      " AND account = CAST('com.apple.ppp.l2tp' AS BLOB)";
  std::set<std::string> outcomes;
  for (int n = 1; n < 200; ++n) {
    SCOPED_TRACE("killed at file-changing call " + std::to_string(n));
    for (const char* dir : {kKeychains, kVarDb}) {
      for (const std::string& name : namesIn(box, dir)) {
        (void)::unlink(box.host(childOf(dir, name)).c_str());
      }
    }
    steps::Step killed = steps::program({kKillAtInside, std::to_string(n), "1000", "/tmp/cmdline",
                                         kHelperInside, "keychain", "first"});
    killed.out = "/tmp/kill";
    const RunResult r = box.runStep(killed);
    ASSERT_EQ(r.status, 0) << r.log;
    const std::string kill = box.read("/tmp/kill").value_or("");
    ASSERT_TRUE(kill.starts_with("killed") || kill == "exited 0\n") << kill;
    if (box.exists(kStore)) {
      EXPECT_EQ(sqlValue(box.host(kStore), "PRAGMA integrity_check"), "ok") << kill;
      const std::string count = box.sql(itemsOfOurs);
      EXPECT_TRUE(count == "0" || count == "1") << kill << ": " << count;
      outcomes.insert(count == "1" ? "item" : "empty store");
      if (count == "1") {
        EXPECT_EQ(box.dataOfItems(), std::vector<std::string>{hex("first")});
      }
    } else {
      outcomes.insert(box.exists(kKey) ? "key only" : "nothing");
    }
    expectQuiet(box.run({"keychain", "second"}));
    EXPECT_EQ(box.dataOfItems(), std::vector<std::string>{hex("second")}) << kill;
    if (kill.starts_with("exited")) break;
  }
  // The kills fell before the key, between the key and the store, and inside the store.
  EXPECT_TRUE(outcomes.contains("nothing"));
  EXPECT_TRUE(outcomes.contains("key only"));
  EXPECT_TRUE(outcomes.contains("item"));
}

// quon-kill-at counts the calls of the processes the program forks with its own, and lets go
// of a process at its exec: the subshell's write is the first call, the exec'd touch's none.
TEST(CrashConsistency, TheKillerFollowsForksAndLetsGoOfExecdPrograms) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::string> left;  // the files in /tmp/out afterwards
  };
  for (const Case& c :
       {Case{"a forked subshell", "(echo a >/tmp/out/a); echo b >/tmp/out/b", {}},
        Case{"an exec'd program", "/usr/bin/touch /tmp/out/c; echo b >/tmp/out/b", {"c"}}}) {
    SCOPED_TRACE(c.name);
    KeychainBox box;
    box.mkdir("/tmp/out");
    steps::Step killed =
        steps::program({kKillAtInside, "1", "0", "/tmp/cmdline", "/bin/sh", "-c", c.script});
    killed.out = "/tmp/kill";
    const RunResult r = box.runStep(killed);
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(box.read("/tmp/kill"), "killed openat O_CREAT\n");
    EXPECT_EQ(namesIn(box, "/tmp/out"), c.left);
  }
}

// The data of every item by service, as hex, as the administrator's tool shows them.
std::map<std::string, std::string> dataByService(KeychainBox& box) {
  std::map<std::string, std::string> out;
  for (const auto& item : box.items())
    out[item.value("service", "?")] = item.value("data_hex", "?");
  return out;
}

// An update ("keychain") and the two deletions, each killed at each of its file-changing calls
// in turn, in a store that holds the shared-secret item and a "com.apple.ras" item: the store
// is sound, the item the command changes is in its old or its new state and the other as it
// was, no journal holds a secret in clear, and the next run works on what the kill left.
TEST(CrashConsistency, KeychainKilledAnywhereInAChange) {
  REQUIRE_SANDBOX();
  std::string oldSecret = "old-";
  std::string newSecret = "new-";
  for (int i = 0; i < 9000; ++i) {
    if (i < 6000) oldSecret += char('a' + i * 7 % 26);
    newSecret += char('a' + i * 11 % 26);
  }
  struct Command {
    std::vector<std::string> args;
    const char* changed;                 // the service of the item the command changes
    std::optional<std::string> newData;  // its data afterwards; none: it is deleted
  };
  const Command commands[] = {{{"keychain", newSecret}, kSharedService, newSecret},
                              {{"delvpnkey"}, kRasService, std::nullopt},
                              {{"uninstall"}, kSharedService, std::nullopt}};
  const std::string journal = std::string(kStore) + "-journal";
  for (const Command& c : commands) {
    SCOPED_TRACE(c.args[0]);
    KeychainBox box;
    expectQuiet(box.run({"keychain", oldSecret}));
    box.add(kRasService, "vpn", "ras secret");
    const std::string store = *box.read(kStore);
    const std::string idleJournal = *box.read(journal);
    const std::map<std::string, std::string> before = dataByService(box);
    ASSERT_EQ(before.size(), 2u);
    std::map<std::string, std::string> after = before;
    if (c.newData) {
      after[c.changed] = hex(*c.newData);
    } else {
      after.erase(c.changed);
    }
    // The journal as the kill left it, where there is one.
    steps::Step keepJournal = steps::program({"cp", journal, "/tmp/journal"});
    keepJournal.mayFail = true;  // none left: what the test checks below
    RunOptions o;
    o.before = {steps::program({"rm", "-f", "/tmp/cmdline", "/tmp/journal"})};
    o.after = {keepJournal};
    int hotJournals = 0;
    std::set<std::string> outcomes;
    for (int n = 1; n < 1000; ++n) {
      SCOPED_TRACE("killed at file-changing call " + std::to_string(n));
      box.write(kStore, store, 0600);
      box.write(journal, idleJournal, 0600);
      steps::Step killed =
          steps::program({kKillAtInside, std::to_string(n), "1000", "/tmp/cmdline", kHelperInside});
      killed.argv.insert(killed.argv.end(), c.args.begin(), c.args.end());
      killed.out = "/tmp/kill";
      const RunResult r = box.runStep(killed, o);
      ASSERT_EQ(r.status, 0) << r.log;
      ASSERT_EQ(box.exists(journal), box.exists("/tmp/journal")) << "the journal was kept";
      const std::string kill = box.read("/tmp/kill").value_or("");
      if (const std::optional<std::string> cmdline = box.read("/tmp/cmdline")) {
        EXPECT_EQ(cmdline->find("new-"), std::string::npos) << "the secret is in the process list";
        EXPECT_NE(cmdline->find(c.args[0]), std::string::npos);
      }
      const std::string left = box.read("/tmp/journal").value_or("");
      EXPECT_EQ(left.find("old-"), std::string::npos) << "a secret in clear in the journal";
      EXPECT_EQ(left.find("new-"), std::string::npos) << "a secret in clear in the journal";
      hotJournals += !left.empty() && left[0] != '\0' ? 1 : 0;
      EXPECT_EQ(sqlValue(box.host(kStore), "PRAGMA integrity_check"), "ok") << kill;
      const std::map<std::string, std::string> now = dataByService(box);
      EXPECT_TRUE(now == before || now == after) << kill;
      outcomes.insert(now == before ? "old" : "new");
      if (kill.starts_with("exited")) {
        EXPECT_EQ(kill, "exited 0\n");
        EXPECT_EQ(now, after);
        break;
      }
      ASSERT_TRUE(kill.starts_with("killed")) << kill;
      // A deletion that the kill let stay leaves the next one nothing to delete.
      const bool nothingLeft = !c.newData && now == after;
      expectQuiet(box.run(c.args), nothingLeft ? 255 : 0);
      EXPECT_EQ(dataByService(box), after) << kill;
    }
    EXPECT_GT(hotJournals, 0) << "no kill fell inside the transaction";
    EXPECT_EQ(outcomes, (std::set<std::string>{"old", "new"}));
  }
}

}  // namespace
}  // namespace e2e
