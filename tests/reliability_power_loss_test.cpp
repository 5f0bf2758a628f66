// Power cuts: a file system keeps only what was synced. Every command, traced once with
// strace, keeps the rules of support/sync_check.h: nothing published before its data was
// synced, every folder whose entries changed synced after its last change, every file written
// in place synced after its last write, all before the command ends. Removals and rewrites
// sync each folder once, however many of its entries they change.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "enrolment_e2e.h"
#include "keychain_e2e.h"
#include "reliability.h"
#include "sync_check.h"

namespace e2e {
namespace {

constexpr const char* kTrace = "/run/quon-test/trace";
constexpr const char* kStartupItems = "/Library/StartupItems";

struct Row {
  const char* name;
  std::vector<std::string> args;
  std::function<void(KeychainBox&)> prepare = [](KeychainBox&) {};
  Sandbox::Options options = {};
  int status = 0;
  // Folders synced exactly this often: once for all the command removed or rewrote there.
  std::map<std::string, int> folderSyncs = {};
  bool changes = true;  // whether the command changes anything under the durable roots
  std::vector<std::string> bwrapArgs = {};
  steps::Steps before = {};  // run as root in the sandbox before the helper
};

Sandbox::Options otherTmp() { return {.tmpOnOtherFs = true}; }
Sandbox::Options newDebian() { return {.wheelGroup = false, .emptyRoot = true}; }
Sandbox::Options newDebianOtherTmp() {
  return {.wheelGroup = false, .tmpOnOtherFs = true, .emptyRoot = true};
}

// An empty temporary of root's that a killed helper left in /etc/ppp, and a filler that takes
// the rest of its tmpfs.
steps::Steps leftBehindInAFullFolder() {
  const std::string left = "/etc/ppp/.quon-LeftBehind_0.tmp";
  steps::Step filler = steps::program({"cat", "/dev/zero"});
  filler.out = "/etc/ppp/filler";
  filler.mayFail = true;  // it ends when no room is left
  return {steps::writeFile(left, ""), steps::program({"chmod", "600", left}), filler};
}

void stageUsers(KeychainBox& box) {
  box.write(kStagedUserList, fixtureBytes("plistlib/xml.plist"), 0644, kUser, kUser);
  box.write(kStagedChapSecrets, fixtureBytes("ppp/chap-secrets.apple-ppp"), 0644, kUser, kUser);
}

void installedUsers(KeychainBox& box) {
  box.write(kUserList, fixtureBytes("launchd/missing_req_keys.plist"), 0600, 0, 10);
  box.write(kChapSecrets, fixtureBytes("ppp/chapsecrets.xl2tpd.sample"), 0600, 0, 10);
}

// The user list opened to everyone, as "show" leaves it.
void shownUsers(KeychainBox& box) {
  installedUsers(box);
  box.write(kUserList, fixtureBytes("launchd/missing_req_keys.plist"), 0644, 0, 10);
}

void stageRemoteAccess(KeychainBox& box) {
  box.write(kStagedConfig, fixtureBytes("ras/com.apple.RemoteAccessServers.vpnd5-template.plist"),
            0644, kUser, kUser);
}

void stageDaemons(KeychainBox& box) {
  box.write(kStagedL2tp, fixtureBytes("launchd/com.openssh.sshd.plist"), 0644, kUser, kUser);
  box.write(kStagedPptp, fixtureBytes("launchd/sampled.plist"), 0644, kUser, kUser);
}

void bothLists(KeychainBox& box) {
  box.write(kConfig, bothServices());
  box.copyFixture("launchd/com.openssh.sshd.plist", kL2tp);
  box.copyFixture("launchd/com.apple.racoon.ipsec-164.9.binary.plist", kPptp);
}

void oldStartupItem(KeychainBox& box) {
  box.write(std::string(kOldStartupItem) + "/Resources/English.lproj/Localizable.strings", "x");
  box.write(std::string(kOldStartupItem) + "/Quon", "#!/bin/sh\n", 0755);
}

void storeWithRasItem(KeychainBox& box) {
  expectQuiet(box.run({"keychain", "first"}));
  box.add(kRasService, "vpn", "ras secret");
}

// Everything the other commands install, a tree in /etc/ppp and in the support folder.
void everythingInstalled(KeychainBox& box) {
  installedUsers(box);
  box.write("/etc/ppp/peers/a/b", "x");
  bothLists(box);
  box.write(kVersion, "1.0");
  box.write(kMarker, "Upgraded");
  box.write(std::string(kSupport) + "/logs/old.log", "x");
  storeWithRasItem(box);
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"createSupportFolder", {"createSupportFolder"}, {}, {}, 0, {{kApplicationSupport, 1}}},
      {"fileChecks, both files rewritten",
       {"fileChecks", "2.0"},
       [](KeychainBox& box) {
         box.copyFixture("systemversion/10.7.2.plist", kSystemVersion);
         box.write(kVersion, "1.0");
         box.write(kMarker, "Upgraded");
       },
       {},
       0,
       {{kSupport, 1}}},
      {"startServer, both lists rewritten",
       {"startServer"},
       bothLists,
       {},
       0,
       {{kLaunchDaemons, 1}}},
      {"stopServer, both lists rewritten", {"stopServer"}, bothLists, {}, 0, {{kLaunchDaemons, 1}}},
      {"stopServerOld", {"stopServerOld"}, oldStartupItem, {}, 0, {{kStartupItems, 1}}},
      {"del-oldstartup", {"del-oldstartup"}, oldStartupItem, {}, 0, {{kStartupItems, 1}}},
      {"users, over installed files",
       {"users"},
       [](KeychainBox& box) {
         installedUsers(box);
         stageUsers(box);
       }},
      {"users, /etc/ppp made", {"users"}, stageUsers},
      {"users, /tmp on another file system", {"users"}, stageUsers, otherTmp()},
      {"show", {"show"}, installedUsers},
      {"show, already shown", {"show"}, shownUsers, {}, 0, {}, false},
      {"hide", {"hide"}, shownUsers},
      {"hide, already hidden", {"hide"}, installedUsers, {}, 0, {}, false},
      {"remote-access, /tmp on another file system",
       {"remote-access"},
       stageRemoteAccess,
       otherTmp()},
      {"copystartup, /tmp on another file system", {"copystartup"}, stageDaemons, otherTmp()},
      {"del-users",
       {"del-users"},
       [](KeychainBox& box) {
         installedUsers(box);
         box.write("/etc/ppp/peers/a/b", "x");
       },
       {},
       0,
       {{"/etc", 1}}},
      // What another file system holds stays, and so does the folder above it: that one keeps
      // the removals in it only once it is synced.
      {"del-users, a mount below /etc/ppp",
       {"del-users"},
       [](KeychainBox& box) {
         installedUsers(box);
         box.mkdir("/etc/ppp/mnt");
       },
       {},
       0,
       {{"/etc", 0}, {kPppDir, 1}},
       true,
       {"--tmpfs", "/etc/ppp/mnt"}},
      // The (empty) temporary a killed helper left is removed before the install finds no room:
      // that removal is a change of the folder too.
      {"users, a temporary left behind where no room is left",
       {"users"},
       stageUsers,
       {},
       0,
       {{kPppDir, 1}},
       true,
       {"--size", "65536", "--tmpfs", "/etc/ppp"},
       leftBehindInAFullFolder()},
      {"keychain, the first store", {"keychain", "first"}},
      {"keychain, an update", {"keychain", "second"}, storeWithRasItem},
      {"delvpnkey", {"delvpnkey"}, storeWithRasItem},
      {"uninstall",
       {"uninstall"},
       everythingInstalled,
       {},
       0,
       {{"/etc", 1}, {kConfigDir, 1}, {kLaunchDaemons, 1}, {kSupport, 1}}},
      {"directory",
       {"directory", kAdmin, kPassword, kNode},
       [](KeychainBox& box) {
         installTool(box);
         setScript(box, {"exit 0"});
       },
       {},
       0,
       {},
       false},
      {"a new Debian: createSupportFolder", {"createSupportFolder"}, {}, newDebian()},
      {"a new Debian: users", {"users"}, stageUsers, newDebianOtherTmp()},
      {"a new Debian: remote-access", {"remote-access"}, stageRemoteAccess, newDebian()},
      {"a new Debian: copystartup", {"copystartup"}, stageDaemons, newDebianOtherTmp()},
      {"a new Debian: keychain", {"keychain", "first"}, {}, newDebian()},
  };
  return table;
}

TEST(PowerLoss, EveryCommandSyncsWhatItChangedBeforeItEnds) {
  REQUIRE_STRACE();
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    KeychainBox box(row.options);
    if (row.prepare) row.prepare(box);
    RunOptions o;
    o.bwrapArgs = row.bwrapArgs;
    o.before = row.before;
    expectQuiet(box.run(row.args, syncTraced(kTrace, o)), row.status);
    const SyncReport report = checkSyncs(box.read(kTrace).value_or(""));
    for (const SyncBreach& breach : report.breaches) ADD_FAILURE() << breach;
    EXPECT_EQ(report.changes > 0, row.changes) << report.changes << " changes traced";
    for (const auto& [folder, syncs] : row.folderSyncs) {
      const auto it = report.syncs.find(folder);
      EXPECT_EQ(it == report.syncs.end() ? 0 : it->second, syncs) << folder;
    }
  }
}

}  // namespace
}  // namespace e2e
