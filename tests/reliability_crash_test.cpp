// Crash consistency: the helper is killed with SIGKILL just before each of its file-changing
// system calls in turn (strace's fault injection), and after every kill each target is its old
// or its new file, whole, and no temporary is left under a name ending in ".plist".
#include <functional>
#include <string>
#include <vector>

#include "reliability.h"

namespace e2e {
namespace {

struct Target {
  const char* path;
  std::optional<std::string> old;                // nothing: the target starts out missing
  std::function<bool(const std::string&)> isNew;  // whether the bytes are the new file
};

struct Scenario {
  const char* name;
  std::vector<std::string> args;
  std::function<void(Sandbox&)> prepare;  // what stays put across runs
  std::vector<Target> targets;
};

// The system calls a kill is put before, one family at a time; each family is counted
// separately, from the first call of the run (the loader's and setpriv's included).
const std::vector<std::string> kSyscalls = {"openat", "write", "fchown", "fchmod", "fsync",
                                            "renameat,renameat2", "unlinkat"};
constexpr int kMaxPoints = 120;

void restore(Sandbox& box, const Scenario& s) {
  for (const Target& t : s.targets) {
    const std::string dir = std::string(t.path).substr(0, std::string(t.path).rfind('/'));
    for (const std::string& name : entriesOf(box, dir)) {
      if (name.rfind(".quon-", 0) == 0) (void)::unlink(box.host(childOf(dir, name)).c_str());
    }
    if (t.old) {
      box.write(t.path, *t.old, 0600, kUser, kUser);
    } else {
      (void)::unlink(box.host(t.path).c_str());
    }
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
      EXPECT_EQ(ownerAndMode(box.host(t.path)), "0:10 0644");
    }
    allNew = allNew && isNew;
    const std::string path = t.path;
    const std::string dir = path.substr(0, path.rfind('/'));
    for (const std::string& name : entriesOf(box, dir)) {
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

void killAtEveryPoint(const Scenario& s) {
  SCOPED_TRACE(s.name);
  Sandbox box;
  s.prepare(box);
  int kills = 0;
  for (const std::string& syscall : kSyscalls) {
    SCOPED_TRACE(syscall);
    for (int n = 1; n <= kMaxPoints; ++n) {
      SCOPED_TRACE("killed before call " + std::to_string(n));
      restore(box, s);
      const RunResult r =
          box.run(s.args, traced({syscall + ":signal=SIGKILL:when=" + std::to_string(n)}));
      ASSERT_FALSE(r.timedOut) << r.log;
      ASSERT_TRUE(r.status == kKilled || r.status == 0) << r.status << r.log << r.err;
      const bool killed = r.status == kKilled;
      const bool allNew = checkTargets(box, s, killed);
      if (killed) {
        ++kills;
        continue;
      }
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(allNew) << "a run that ended did not write every target";
      break;
    }
  }
  // Every family but "unlinkat" occurs in each of these commands.
  EXPECT_GE(kills, static_cast<int>(kSyscalls.size()) - 1);
}

std::string activeServers() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>ActiveServers</key><array><string>com.apple.ppp.l2tp</string>"
         "<string>com.apple.ppp.pptp</string></array></dict></plist>\n";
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
                  [](Sandbox& box) { box.write(kConfig, activeServers()); },
                  {{kL2tp, l2tp, rewriteOf(l2tp)}, {kPptp, pptp, rewriteOf(pptp)}}};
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
                   {{kVersion, "1.0", [](const std::string& b) { return b == "2.0"; }},
                    {kMarker, std::nullopt, [](const std::string& b) { return b == "Upgraded"; }}}};
  killAtEveryPoint(s);
}

}  // namespace
}  // namespace e2e
