// Faults under the file writes: a full or read-only destination, and errors injected into the
// system calls of a write. The old files stay byte for byte, staged files stay staged, no
// temporary is left, the command still ends with 0 and prints nothing, and the steps after the
// write still run. The keychain store, under errors injected into its writes and syncs, stays
// sound with its old state, and a deletion reports success only when it stayed.
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "keychain_e2e.h"
#include "reliability.h"

namespace e2e {
namespace {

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

// The sanitizer runtime probes whether memory is readable by writing it to a pipe, and stops
// the process when that write fails other than with EFAULT. The service commands' worker, and
// the parent running its steps without it, meet such a probe at their first library load, so a
// sanitized build cannot take the rows that fail every write; the plain build takes them all.
#ifdef QUON_SANITIZED
bool failsEveryWrite(const Fault& f) {
  return std::any_of(f.injections.begin(), f.injections.end(),
                     [](const std::string& i) { return i.starts_with("write:"); });
}
#endif

TEST(Faults, InjectedErrorsLeaveTheLaunchDaemonListsAsTheyWere) {
  REQUIRE_STRACE();
  for (const char* word : {"startServer", "stopServer"}) {
    for (const Fault& f : kInjected) {
#ifdef QUON_SANITIZED
      if (failsEveryWrite(f)) continue;
#endif
      SCOPED_TRACE(std::string(word) + ": " + f.name);
      Sandbox box;
      box.write(kConfig, bothServices());
      box.copyFixture("launchd/com.openssh.sshd.plist", kL2tp, 0600, kUser, kUser);
      box.copyFixture("launchd/com.apple.racoon.ipsec-164.9.binary.plist", kPptp);
      const Snapshot before = snapshot(box);
      expectQuiet(box.run({word}, traced(f.injections)));
      for (const Change& c : diff(before, snapshot(box)))
        ADD_FAILURE() << c.path << ": " << c.before << " -> " << c.after;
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
  bool filled;  // by a file as large as it takes
};

const std::vector<Destination> kDestinations = {
    {"full tmpfs",
     [](const Sandbox&, const std::string& dir) {
       return std::vector<std::string>{"--size", "262144", "--tmpfs", dir};
     },
     true},
    {"read-only",
     [](const Sandbox& box, const std::string& dir) {
       return std::vector<std::string>{"--ro-bind", box.host(dir), dir};
     },
     false},
};

// Seeds `dir` with the files, makes the run, and returns the folder's files afterwards.
std::map<std::string, std::string> runOn(Sandbox& box, const Destination& d, const std::string& dir,
                                         const std::map<std::string, std::string>& files,
                                         const std::vector<std::string>& args) {
  box.mkdir("/run/quon-test/seed");
  box.mkdir("/run/quon-test/after", 0777);
  RunOptions o;
  for (const auto& [name, bytes] : files) {
    box.write("/run/quon-test/seed/" + name, bytes);
    box.write(childOf(dir, name), bytes);  // for the read-only bind
    steps::Step seed = steps::program({"cp", "/run/quon-test/seed/" + name, dir + "/"});
    seed.mayFail = true;  // into the read-only bind
    o.before.push_back(seed);
  }
  const std::string fill = dir + "/.fill";
  if (d.filled) {
    steps::Step zeros = steps::program({"head", "-c", "1000000", "/dev/zero"});
    zeros.out = fill;
    zeros.mayFail = true;  // the file system is full before the end
    o.before.push_back(zeros);
  }
  o.bwrapArgs = d.mount(box, dir);
  o.after = {steps::program({"rm", "-f", fill}),
             steps::program({"cp", "-a", dir + "/.", "/run/quon-test/after/"})};
  expectQuiet(box.run(args, o));
  std::map<std::string, std::string> after;
  for (const std::string& name : namesIn(box, "/run/quon-test/after")) {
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
  roomy.filled = false;
  Sandbox box;
  box.copyFixture("systemversion/10.7.2.plist", kSystemVersion);
  const std::map<std::string, std::string> after =
      runOn(box, roomy, kSupport, {{"lastVersion.txt", "1.0"}}, {"fileChecks", "2.0"});
  EXPECT_EQ(after, (std::map<std::string, std::string>{{"lastVersion.txt", "2.0"},
                                                       {"runOnLion.txt", "Upgraded"}}));
}

// The files each staged-file command installs, staged by the front-end's user, and what is
// installed before it runs (root:wheel, the mode the command gives).
struct StagedCommand {
  const char* word;
  const char* dir;                               // the destination folder
  std::map<std::string, std::string> installed;  // name in `dir` -> bytes
  std::map<std::string, std::string> staged;     // name in /tmp -> bytes
  mode_t mode;

  void prepare(Sandbox& box) const {
    for (const auto& [name, bytes] : installed) box.write(childOf(dir, name), bytes, mode, 0, 10);
    for (const auto& [name, bytes] : staged) box.write("/tmp/" + name, bytes, 0644, kUser, kUser);
  }
  // Whether each staged file is in /tmp as it was (true) or gone (false).
  void expectStaged(const Sandbox& box, bool kept) const {
    for (const auto& [name, bytes] : staged) {
      const std::optional<std::string> now = box.read("/tmp/" + name);
      EXPECT_TRUE(kept ? now == bytes : !now) << name << (now ? " is there" : " is gone");
    }
  }
};

const std::vector<StagedCommand>& stagedCommands() {
  static const std::vector<StagedCommand> commands = {
      {"users",
       kPppDir,
       {{"users.plist", fixtureBytes("launchd/missing_req_keys.plist")},
        {"chap-secrets", fixtureBytes("ppp/chapsecrets.xl2tpd.sample")}},
       {{"users.plist", fixtureBytes("plistlib/xml.plist")},
        {"chap-secrets", fixtureBytes("ppp/chap-secrets.apple-ppp")}},
       0600},
      {"remote-access",
       kConfigDir,
       {{"com.apple.RemoteAccessServers.plist", bothServices()}},
       {{"com.apple.RemoteAccessServers.plist",
         fixtureBytes("ras/com.apple.RemoteAccessServers.vpnd5-template.plist")}},
       0644},
      {"copystartup",
       kLaunchDaemons,
       {},
       {{"com.brindlex.ppp.l2tp.plist", fixtureBytes("launchd/com.openssh.sshd.plist")},
        {"com.brindlex.ppp.pptp.plist", fixtureBytes("launchd/sampled.plist")}},
       0644},
  };
  return commands;
}

// The copy goes through copy_file_range, or sendfile where that is refused (another file
// system), or read and write where both are; each way gets its faults.
constexpr const char* kNoCopyRange = "copy_file_range:error=EXDEV";
constexpr const char* kNoSendfile = "sendfile:error=EINVAL";
const std::vector<Fault> kCopyFaults = {
    {"ENOSPC on copy_file_range", {"copy_file_range:error=ENOSPC"}},
    {"EIO on copy_file_range", {"copy_file_range:error=EIO"}},
    {"ENOSPC on sendfile", {kNoCopyRange, "sendfile:error=ENOSPC"}},
    {"EIO on sendfile", {kNoCopyRange, "sendfile:error=EIO"}},
    {"ENOSPC on write", {kNoCopyRange, kNoSendfile, "write:error=ENOSPC"}},
    {"EIO on write", {kNoCopyRange, kNoSendfile, "write:error=EIO"}},
    {"EIO on every fsync", {"fsync:error=EIO"}},
    {"ENOSPC on every fsync", {"fsync:error=ENOSPC"}},
    {"EPERM on fchown", {"fchown:error=EPERM"}},
    {"EIO on rename and link", {"renameat,renameat2,linkat:error=EIO"}},
};

TEST(Faults, InjectedErrorsKeepTheStagedAndTheInstalledFiles) {
  REQUIRE_STRACE();
  for (const StagedCommand& c : stagedCommands()) {
    for (const Fault& f : kCopyFaults) {
      SCOPED_TRACE(std::string(c.word) + ": " + f.name);
      Sandbox box;
      c.prepare(box);
      const Snapshot before = snapshot(box);
      expectQuiet(box.run({c.word}, traced(f.injections)));
      for (const Change& change : diff(before, snapshot(box))) {
        ADD_FAILURE() << change.path << ": " << change.before << " -> " << change.after;
      }
    }
  }
}

// The faults above are not missed for want of a copy: each way of copying installs.
TEST(Faults, EveryWayOfCopyingInstalls) {
  REQUIRE_STRACE();
  for (const StagedCommand& c : stagedCommands()) {
    for (const Fault& f : {Fault{"copy_file_range", {}}, Fault{"sendfile", {kNoCopyRange}},
                           Fault{"read and write", {kNoCopyRange, kNoSendfile}}}) {
      SCOPED_TRACE(std::string(c.word) + ": " + f.name);
      Sandbox box;
      c.prepare(box);
      expectQuiet(box.run({c.word}, traced(f.injections)));
      for (const auto& [name, bytes] : c.staged) EXPECT_EQ(box.read(childOf(c.dir, name)), bytes);
      c.expectStaged(box, false);
    }
  }
}

// A folder that cannot be synced after the rename: the new file is in place, but may not
// survive a power cut, so the staged file stays for the front-end to try again.
TEST(Faults, AFolderThatCannotBeSyncedKeepsTheStagedFile) {
  REQUIRE_STRACE();
  const StagedCommand& c = stagedCommands()[1];  // remote-access: one file, two syncs
  Sandbox box;
  c.prepare(box);
  expectQuiet(box.run({c.word}, traced({"fsync:error=EIO:when=2"})));
  const auto& [name, bytes] = *c.staged.begin();
  EXPECT_EQ(box.read(childOf(c.dir, name)), bytes);
  EXPECT_EQ(namesIn(box, c.dir), std::vector<std::string>{name}) << "a temporary is left";
  c.expectStaged(box, true);
}

TEST(Faults, AFullOrReadOnlyDestinationKeepsTheStagedFiles) {
  REQUIRE_SANDBOX();
  for (const Destination& d : kDestinations) {
    for (const StagedCommand& c : stagedCommands()) {
      SCOPED_TRACE(std::string(d.name) + ": " + c.word);
      Sandbox box;
      c.prepare(box);
      EXPECT_EQ(runOn(box, d, c.dir, c.installed, {c.word}), c.installed);
      c.expectStaged(box, true);
    }
  }
}

TEST(Faults, AStagedFileGoesIntoTheSameDestinationWhenItIsNotFull) {
  REQUIRE_SANDBOX();
  Destination roomy = kDestinations[0];
  roomy.filled = false;
  for (const StagedCommand& c : stagedCommands()) {
    SCOPED_TRACE(c.word);
    Sandbox box;
    c.prepare(box);
    EXPECT_EQ(runOn(box, roomy, c.dir, c.installed, {c.word}), c.staged);
    c.expectStaged(box, false);
  }
}

// The keychain store under errors injected into one of its writes or syncs at a time, at each
// such call of the run in turn.
struct StoreCommand {
  const char* name;
  std::vector<std::string> args;
  const char* itemService;  // the item the command deletes, or null ("keychain")
};

// The calls of one family that a run of the helper makes, counted under strace.
int syscallCount(KeychainBox& box, const std::vector<std::string>& args,
                 const std::string& family) {
  RunOptions o = traced({});
  // strace's own record goes to a file instead of /dev/null.
  std::replace(o.wrapper.begin(), o.wrapper.end(), std::string("/dev/null"),
               std::string("/run/quon-test/trace"));
  o.wrapper.insert(o.wrapper.end(), {"-e", "trace=" + family});
  const RunResult r = box.run(args, o);
  EXPECT_TRUE(r.status == 0 || r.status == 255) << r.log;
  std::istringstream trace(box.read("/run/quon-test/trace").value_or(""));
  int calls = 0;
  for (std::string line; std::getline(trace, line);) ++calls;
  return calls;
}

TEST(Faults, InjectedStoreErrorsKeepTheOldKeychain) {
  REQUIRE_STRACE();
  const std::vector<StoreCommand> commands = {{"keychain", {"keychain", "new"}, nullptr},
                                              {"delvpnkey", {"delvpnkey"}, kRasService},
                                              {"uninstall", {"uninstall"}, kSharedService}};
  for (const StoreCommand& c : commands) {
    KeychainBox box;
    expectQuiet(box.run({"keychain", "old"}));
    box.add(kRasService, "vpn", "ras secret");
    const std::string store = *box.read(kStore);
    const std::string oldData = box.sql("SELECT hex(data) FROM items WHERE id = 1");
    const auto restore = [&] {
      box.write(kStore, store, 0600);
      std::error_code ignored;
      std::filesystem::remove(box.host(std::string(kStore) + "-journal"), ignored);
    };
    // The store writes with pwrite64 alone; write() is left to the sanitizers' own probes.
    for (const std::string family : {"pwrite64", "fsync,fdatasync"}) {
      restore();
      const int calls = syscallCount(box, c.args, family);
      EXPECT_GT(calls, 0) << c.name << " makes no " << family;
      for (const char* error : {"ENOSPC", "EIO"}) {
        int keptOld = 0;
        for (int n = 1; n <= calls; ++n) {
          const std::string injection = family + ":error=" + error + ":when=" + std::to_string(n);
          SCOPED_TRACE(std::string(c.name) + ": " + injection);
          restore();
          const RunResult r = box.run(c.args, traced({injection}));
          EXPECT_EQ(r.out + r.err, "");
          // The next opener sees the store as it stayed (a journal left behind is rolled back).
          EXPECT_EQ(sqlValue(box.host(kStore), "PRAGMA integrity_check"), "ok");
          bool old;
          if (c.itemService == nullptr) {
            EXPECT_EQ(r.status, 0);
            old = box.sql("SELECT hex(data) FROM items WHERE id = 1") == oldData;
            if (!old) {
              EXPECT_EQ(box.dataOfItems(),
                        (std::vector<std::string>{hex("new"), hex("ras secret")}));
            }
          } else {
            const std::string left =
                box.sql(std::string("SELECT count(*) FROM items WHERE service = CAST('") +
                        c.itemService + "' AS BLOB)");
            old = left == "1";
            EXPECT_TRUE(old || left == "0") << left;
            // The last sync makes the commit durable: when it fails, the deletion is in place
            // but may not survive a power cut, and is reported as failed.
            const bool notDurable = family.starts_with("fsync") && n == calls;
            EXPECT_EQ(r.status, old || notDurable ? 255 : 0)
                << "the status does not tell what stayed";
            EXPECT_EQ(box.sql("SELECT count(*) FROM items"), old ? "2" : "1");
          }
          keptOld += old ? 1 : 0;
        }
        EXPECT_GT(keptOld, 0) << c.name << ": no " << error << " on " << family << " mattered";
      }
    }
  }
}

}  // namespace
}  // namespace e2e
