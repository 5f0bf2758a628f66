// A new Debian: a root that holds only what such a system has, without the folders of the
// platform the helper was written for. The commands that create entries make those folders
// (root, group 0, 0755) and land; every other command makes nothing. The helper started with
// the caller's gid, as a set-user-id start leaves it, still makes nothing of the caller's
// group.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "keychain_e2e.h"

namespace e2e {
namespace {

Sandbox::Options newDebian() { return {.wheelGroup = false, .emptyRoot = true}; }

// Everything in the root but the sandbox's own programs and records (/bin, /opt, /run), which
// are there before the helper runs, and the mount points of /usr, /proc and /dev.
Snapshot whole(const Sandbox& box) {
  static const std::set<std::string> kOwn = {"/bin", "/opt", "/run", "/usr", "/proc", "/dev"};
  Snapshot shot;
  for (const auto& entry : std::filesystem::directory_iterator(box.root())) {
    const std::string top = "/" + entry.path().filename().string();
    if (kOwn.count(top) == 0) shot.merge(snapshot(box, {top.c_str()}));
  }
  return shot;
}

// "path uid:gid mode" for what a run made, "- path" for what it removed.
std::vector<std::string> changesOf(const Snapshot& before, const Snapshot& after) {
  std::vector<std::string> out;
  for (const Change& c : diff(before, after)) {
    if (!c.now) {
      out.push_back("- " + c.path);
      continue;
    }
    char mode[8];
    (void)std::snprintf(mode, sizeof mode, "%04o", c.now->mode);
    out.push_back(c.path + " " + std::to_string(c.now->uid) + ":" + std::to_string(c.now->gid) +
                  " " + mode + (c.was ? " (changed)" : ""));
  }
  return out;
}

std::string sampleList() { return fixtureBytes("launchd/com.openssh.sshd.plist"); }

struct Row {
  const char* name;
  std::function<void(Sandbox&)> prepare;
  std::function<RunResult(KeychainBox&, const RunOptions&)> run;
  std::vector<std::string> changes;  // sorted by path
};

// The administrator's tool, run by root with the gid the run gives; what it reports is not
// looked at here.
RunResult addWithTheTool(KeychainBox& box, const RunOptions& options) {
  steps::Step add =
      steps::program({kKeychainToolInside, "add-generic-password", "-s", "svc", "-a", "acct"});
  if (options.gid) add.ids = steps::Ids{0, 0, *options.gid, {}};
  add.input = "tool secret";
  add.out = "/dev/null";
  return box.runStep(add);
}

const std::vector<Row>& installingRows() {
  static const std::vector<Row> rows = {
      {"createSupportFolder",
       [](Sandbox&) {},
       [](KeychainBox& b, const RunOptions& o) { return b.run({"createSupportFolder"}, o); },
       {"/Library 0:0 0755", "/Library/Application Support 0:0 0755",
        "/Library/Application Support/Quon 0:0 0755"}},
      {"users",
       [](Sandbox& b) {
         stage(b, kStagedUserList, "<plist/>");
         stage(b, kStagedChapSecrets, "alice * secret *\n");
       },
       [](KeychainBox& b, const RunOptions& o) { return b.run({"users"}, o); },
       {"/etc/ppp 0:0 0755", "/etc/ppp/chap-secrets 0:0 0600", "/etc/ppp/users.plist 0:0 0600",
        "- /tmp/chap-secrets", "- /tmp/users.plist"}},
      {"remote-access",
       [](Sandbox& b) {
         stage(b, kStagedConfig,
               fixtureBytes("ras/com.apple.RemoteAccessServers.vpnd5-template.plist"));
       },
       [](KeychainBox& b, const RunOptions& o) { return b.run({"remote-access"}, o); },
       {"/Library 0:0 0755", "/Library/Preferences 0:0 0755",
        "/Library/Preferences/SystemConfiguration 0:0 0755", std::string(kConfig) + " 0:0 0644",
        std::string("- ") + kStagedConfig}},
      {"copystartup",
       [](Sandbox& b) {
         stage(b, kStagedL2tp, sampleList());
         stage(b, kStagedPptp, sampleList());
       },
       [](KeychainBox& b, const RunOptions& o) { return b.run({"copystartup"}, o); },
       {"/Library 0:0 0755", "/Library/LaunchDaemons 0:0 0755", std::string(kL2tp) + " 0:0 0644",
        std::string(kPptp) + " 0:0 0644", std::string("- ") + kStagedL2tp,
        std::string("- ") + kStagedPptp}},
      {"keychain",
       [](Sandbox&) {},
       [](KeychainBox& b, const RunOptions& o) {
         return b.run({"keychain", "s3cret"}, o);
       },
       {"/Library 0:0 0755", "/Library/Keychains 0:0 0755",
        "/Library/Keychains/System.keychain 0:0 0600",
        "/Library/Keychains/System.keychain-journal 0:0 0600", "/var/db 0:0 0755",
        "/var/db/SystemKey 0:0 0400"}},
      {"quon-keychain add-generic-password",
       [](Sandbox&) {},
       addWithTheTool,
       {"/Library 0:0 0755", "/Library/Keychains 0:0 0755",
        "/Library/Keychains/System.keychain 0:0 0600",
        "/Library/Keychains/System.keychain-journal 0:0 0600", "/var/db 0:0 0755",
        "/var/db/SystemKey 0:0 0400"}},
  };
  return rows;
}

// Run by the front-end's user as it starts the helper (real uid alice, effective uid 0), with
// root's gid and, as a set-user-id helper starts, with alice's own.
TEST(NewDebian, InstallingCommandsMakeTheirFoldersRootOwnedAndLand) {
  REQUIRE_SANDBOX();
  for (const std::optional<gid_t> gid : {std::optional<gid_t>{}, std::optional<gid_t>{kUser}}) {
    for (const Row& row : installingRows()) {
      SCOPED_TRACE(std::string(row.name) + (gid ? ", started with alice's gid" : ""));
      KeychainBox box(newDebian());
      row.prepare(box);
      const Snapshot before = whole(box);
      RunOptions options;
      options.gid = gid;
      const RunResult r = row.run(box, options);
      expectQuiet(r);
      EXPECT_EQ(changesOf(before, whole(box)), row.changes);
    }
  }
}

TEST(NewDebian, WhatLandsIsUsable) {
  REQUIRE_SANDBOX();
  KeychainBox box(newDebian());
  expectQuiet(box.run({"keychain", "s3cret"}));
  EXPECT_EQ(box.dataOfItems(), std::vector<std::string>{hex("s3cret")});
  expectQuiet(box.run({"createSupportFolder"}));
  expectQuiet(box.run({"fileChecks", "2.0"}));
  EXPECT_EQ(box.read(kVersion), "2.0");
}

// Reads, removals and the commands that only write into folders that are there.
TEST(NewDebian, EveryOtherCommandMakesNothing) {
  REQUIRE_SANDBOX();
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  for (const Case& c : {
           Case{{"fileChecks", "2.0"}, 0},
           Case{{"startServer"}, 0},
           Case{{"stopServer"}, 0},
           Case{{"stopServerOld"}, 0},
           Case{{"del-oldstartup"}, 0},
           Case{{"show"}, 0},
           Case{{"hide"}, 0},
           Case{{"del-users"}, 0},
           Case{{"keychain"}, 0},
           Case{{"remote-access"}, 0},
           Case{{"copystartup"}, 0},
           Case{{"delvpnkey"}, 255},
           Case{{"uninstall"}, 255},
           Case{{"directory", "admin", "password", "/LDAPv3/127.0.0.1"}, 255},
       }) {
    SCOPED_TRACE(c.args.front());
    KeychainBox box(newDebian());
    const Snapshot before = whole(box);
    expectQuiet(box.run(c.args), c.status);
    EXPECT_EQ(changesOf(before, whole(box)), std::vector<std::string>{});
  }
  KeychainBox box(newDebian());
  const Snapshot before = whole(box);
  for (const std::vector<std::string>& read :
       {std::vector<std::string>{"dump-keychain"},
        std::vector<std::string>{"find-generic-password", "-s", "svc"},
        std::vector<std::string>{"delete-generic-password", "-s", "svc"}}) {
    SCOPED_TRACE(read[0]);
    EXPECT_EQ(box.tool(read).status, 1);
  }
  EXPECT_EQ(changesOf(before, whole(box)), std::vector<std::string>{});
}

// The store's folders are made only for a store that can then be made: a folder that cannot
// be made, or a key that is not ours, leaves the system as it was.
TEST(NewDebian, KeychainMakesNoFolderForAStoreItCannotMake) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    void (*prepare)(Sandbox&);
  };
  const Case cases[] = {
      {"/var/db is a link to nowhere", [](Sandbox& b) { b.symlink("/var/gone", kVarDb); }},
      {"/var is the user's", [](Sandbox& b) { b.mkdir("/var", 0755, kUser, kUser); }},
      {"a key of the wrong size", [](Sandbox& b) { b.write(kKey, "short", 0400); }},
      {"a file at /Library", [](Sandbox& b) { b.write("/Library", "", 0644); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeychainBox box(newDebian());
    c.prepare(box);
    const Snapshot before = whole(box);
    expectQuiet(box.run({"keychain", "s3cret"}));
    EXPECT_EQ(changesOf(before, whole(box)), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace e2e
