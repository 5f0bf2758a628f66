// Faults under the file writes: a full or read-only destination, and errors injected into the
// system calls of a write. The old files stay byte for byte, no temporary is left, the command
// still ends with 0 and prints nothing, and the steps after the write still run.
#include <map>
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

struct Fault {
  const char* name;
  std::vector<std::string> injections;
};
const std::vector<Fault> kInjected = {
    {"ENOSPC on every write", {"write:error=ENOSPC"}},
    {"EIO on every write", {"write:error=EIO"}},
    {"EIO on every fsync", {"fsync:error=EIO"}},
    {"EDQUOT on every fsync", {"fsync:error=EDQUOT"}},
    {"EPERM on fchown", {"fchown:error=EPERM"}},
    {"EIO on rename", {"renameat,renameat2:error=EIO"}},
};

TEST(Faults, InjectedErrorsLeaveTheLaunchDaemonListsAsTheyWere) {
  REQUIRE_STRACE();
  for (const char* word : {"startServer", "stopServer"}) {
    for (const Fault& f : kInjected) {
      SCOPED_TRACE(std::string(word) + ": " + f.name);
      Sandbox box;
      box.write(kConfig, bothServices());
      box.copyFixture("launchd/com.openssh.sshd.plist", kL2tp, 0600, kUser, kUser);
      box.copyFixture("launchd/com.apple.racoon.ipsec-164.9.binary.plist", kPptp);
      const Snapshot before = snapshot(box);
      expectQuiet(box.run({word}, traced(f.injections)));
      EXPECT_TRUE(diff(before, snapshot(box)).empty());
      // The loads and unloads still happen.
      EXPECT_EQ(callsOf(box.toolCalls(), "/bin/launchctl").size(), 2u);
    }
  }
}

TEST(Faults, InjectedErrorsLeaveTheVersionFilesAsTheyWere) {
  REQUIRE_STRACE();
  for (const Fault& f : kInjected) {
    SCOPED_TRACE(f.name);
    Sandbox box;
    box.copyFixture("systemversion/10.7.2.plist", kSystemVersion);
    box.write(kVersion, "1.0");
    const Snapshot before = snapshot(box);
    expectQuiet(box.run({"fileChecks", "2.0"}, traced(f.injections)));
    EXPECT_TRUE(diff(before, snapshot(box)).empty());
  }
}

// A destination of its own inside the sandbox, on a tmpfs that the "before" step fills, or
// read-only. What is there afterwards is copied out, since the mount ends with the run.
struct Destination {
  const char* name;
  std::vector<std::string> (*mount)(const Sandbox&, const std::string& dir);
  const char* fill;  // shell run before the helper
};

const std::vector<Destination> kDestinations = {
    {"full tmpfs",
     [](const Sandbox&, const std::string& dir) {
       return std::vector<std::string>{"--size", "262144", "--tmpfs", dir};
     },
     "head -c 1000000 /dev/zero >\"$DEST/.fill\" 2>/dev/null || true"},
    {"read-only",
     [](const Sandbox& box, const std::string& dir) {
       return std::vector<std::string>{"--ro-bind", box.host(dir), dir};
     },
     ""},
};

// Seeds `dir` with the files, makes the run, and returns the folder's files afterwards.
std::map<std::string, std::string> runOn(Sandbox& box, const Destination& d,
                                         const std::string& dir,
                                         const std::map<std::string, std::string>& files,
                                         const std::vector<std::string>& args) {
  box.mkdir("/run/quon-test/seed");
  box.mkdir("/run/quon-test/after", 0777);
  std::string before = "DEST='" + dir + "'\n";
  for (const auto& [name, bytes] : files) {
    box.write("/run/quon-test/seed/" + name, bytes);
    box.write(childOf(dir, name), bytes);  // for the read-only bind
    before += "cp /run/quon-test/seed/" + name + " \"$DEST/\" 2>/dev/null || true\n";
  }
  RunOptions o;
  o.bwrapArgs = d.mount(box, dir);
  o.before = before + d.fill;
  o.after = "rm -f \"" + dir + "/.fill\" 2>/dev/null; cp -a \"" + dir + "/.\" /run/quon-test/after/";
  expectQuiet(box.run(args, o));
  std::map<std::string, std::string> after;
  for (const std::string& name : entriesOf(box, "/run/quon-test/after")) {
    after[name] = box.read("/run/quon-test/after/" + name).value_or("(not a file)");
  }
  return after;
}

TEST(Faults, AFullOrReadOnlyDestinationKeepsTheOldLists) {
  REQUIRE_SANDBOX();
  const std::map<std::string, std::string> lists = {
      {"com.brindlex.ppp.l2tp.plist", fixtureBytes("launchd/com.openssh.sshd.plist")},
      {"com.brindlex.ppp.pptp.plist", fixtureBytes("launchd/sampled.plist")}};
  for (const Destination& d : kDestinations) {
    for (const char* word : {"startServer", "stopServer"}) {
      SCOPED_TRACE(std::string(d.name) + ": " + word);
      Sandbox box;
      box.write(kConfig, bothServices());
      EXPECT_EQ(runOn(box, d, kLaunchDaemons, lists, {word}), lists);
      EXPECT_EQ(callsOf(box.toolCalls(), "/bin/launchctl").size(), 2u);
    }
  }
}

TEST(Faults, AFullOrReadOnlySupportFolderKeepsTheOldVersion) {
  REQUIRE_SANDBOX();
  const std::map<std::string, std::string> files = {{"lastVersion.txt", "1.0"}};
  for (const Destination& d : kDestinations) {
    SCOPED_TRACE(d.name);
    Sandbox box;
    box.copyFixture("systemversion/10.7.2.plist", kSystemVersion);
    EXPECT_EQ(runOn(box, d, kSupport, files, {"fileChecks", "2.0"}), files);
  }
}

// The same mounts without the fault, so the tests above would see a write that happened.
TEST(Faults, TheDestinationsWorkWhenNotFull) {
  REQUIRE_SANDBOX();
  Destination roomy = kDestinations[0];
  roomy.fill = "";
  Sandbox box;
  box.copyFixture("systemversion/10.7.2.plist", kSystemVersion);
  const std::map<std::string, std::string> after =
      runOn(box, roomy, kSupport, {{"lastVersion.txt", "1.0"}}, {"fileChecks", "2.0"});
  EXPECT_EQ(after, (std::map<std::string, std::string>{{"lastVersion.txt", "2.0"},
                                                       {"runOnLion.txt", "Upgraded"}}));
}

}  // namespace
}  // namespace e2e
