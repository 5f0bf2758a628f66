// "uninstall": the installed files, the support folder's contents, then the shared secret.
#include <string>
#include <vector>

#include "keychain_e2e.h"

namespace e2e {
namespace {

// What the other commands leave on a fully installed system, plus what an administrator or an
// older version may have added beside it.
void installEverything(KeychainBox& box) {
  // The set covers each place a test looks at afterwards: files the helper installs, extra ones
  // beside them in /etc/ppp, and a nested folder below the support folder, which a removal of
  // plain files alone would leave behind.
  box.write(kUserList, "<plist/>", 0600, 0, 10);
  box.write(kChapSecrets, "# client\tserver\tsecret\n", 0600, 0, 10);
  box.write("/etc/ppp/options", "lock\n");
  box.write("/etc/ppp/peers/provider", "x");
  box.copyFixture("ras/com.apple.RemoteAccessServers.vpnd5-template.plist", kConfig);
  box.copyFixture("launchd/com.openssh.sshd.plist", kL2tp);
  box.copyFixture("launchd/sampled.plist", kPptp);
  box.write(kVersion, "3.1");
  box.write(kMarker, "Upgraded");
  box.write(std::string(kSupport) + "/Cache/a/b", "x");
  box.write("/Library/StartupItems/Quon/Quon", "#!/bin/sh\n", 0755);
  // The secret goes in through the helper's own command, so the store has the form uninstall will
  // meet. ASSERT_EQ returns from the function it stands in, which therefore has to return void.
  const RunResult stored = box.run({"keychain", "the shared secret"});
  ASSERT_EQ(stored.status, 0) << stored.log;
  // An item of another service, added straight to the store, shows later whether the removal picks
  // its item or clears the whole store.
  box.add(kRasService, "ras", "remote access");
}

// The one run is checked from both sides: what must be gone, and the neighbours that must remain,
// such as the startup item, the launch-daemon folder and the other keychain item.
TEST(Uninstall, RemovesEverythingItInstalledAndKeepsWhatItDidNot) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  installEverything(box);
  expectQuiet(box.run({"uninstall"}));
  for (const char* gone : {kPppDir, kConfig, kL2tp, kPptp}) EXPECT_FALSE(box.exists(gone)) << gone;
  // The support folder loses its contents but stays itself, with its owner and mode unchanged.
  EXPECT_EQ(ownerAndMode(box.host(kSupport)), "0:0 0755");
  EXPECT_TRUE(std::filesystem::is_empty(box.host(kSupport)));
  EXPECT_TRUE(box.exists("/Library/StartupItems/Quon/Quon"));
  EXPECT_TRUE(box.exists(kLaunchDaemons));
  EXPECT_TRUE(box.exists("/etc/passwd"));
  const nlohmann::json items = box.items();
  ASSERT_EQ(items.size(), 1u) << items.dump();
  EXPECT_EQ(items[0]["service"], kRasService);
  EXPECT_TRUE(box.toolCalls().empty()) << "uninstall stops no service";
}

// The snapshot is taken between the two runs, so the comparison covers the failing run alone: it
// must report 255 and leave the system exactly as the first run left it.
TEST(Uninstall, ASecondRunFindsNothingAndFails) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  installEverything(box);
  expectQuiet(box.run({"uninstall"}));
  const Snapshot before = snapshot(box);
  expectQuiet(box.run({"uninstall"}), 255);
  EXPECT_TRUE(diff(before, snapshot(box)).empty());
}

// The missing secret decides the exit status, 255, yet must not cut the file steps short. Both
// ways of missing it are tried: no store, and a store without the wanted item.
TEST(Uninstall, WithoutASharedSecretEveryFileStepStillRuns) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    bool keychain;  // a store exists, with only another item
  };
  for (const Case& c : {Case{"no keychain at all", false}, Case{"only other items", true}}) {
    SCOPED_TRACE(c.name);
    // A new box for each case keeps the first case's removals from making the second pass.
    KeychainBox box;
    box.write(kUserList, "x", 0600);
    box.copyFixture("launchd/sampled.plist", kL2tp);
    box.copyFixture("launchd/sampled.plist", kPptp);
    box.write(kConfig, "x");
    box.write(kVersion, "3.1");
    if (c.keychain) box.add(kRasService, "ras", "remote access");
    expectQuiet(box.run({"uninstall"}), 255);
    for (const char* gone : {kPppDir, kConfig, kL2tp, kPptp})
      EXPECT_FALSE(box.exists(gone)) << gone;
    EXPECT_TRUE(std::filesystem::is_empty(box.host(kSupport)));
  }
}

// Two items share the service but differ in account. The first run removes "first", the second
// removes "second", and the third finds none and ends with 255.
TEST(Uninstall, DeletesOneSharedSecretItemPerRun) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  // Added before the keychain command runs, so that this item is the older of the two.
  box.add(kSharedService, "other account", "first");
  ASSERT_EQ(box.run({"keychain", "second"}).status, 0);
  expectQuiet(box.run({"uninstall"}));
  nlohmann::json items = box.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["account"], kSharedAccount) << "the first in creation order goes first";
  expectQuiet(box.run({"uninstall"}));
  EXPECT_TRUE(box.items().empty());
  expectQuiet(box.run({"uninstall"}), 255);
}

TEST(Uninstall, EmptiesTheSupportFolderEntryByEntryWithoutFollowingLinks) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  ASSERT_EQ(box.run({"keychain", "s"}).status, 0);
  const std::string folder = kSupport;
  // Names that break a removal done through a shell, a pattern or a text listing: a byte that is
  // not UTF-8, a line break, an option, a leading space, a wildcard and a dotfile.
  for (const std::string name : {"\xff", "new\nline", "-rf", " leading space", "*", ".hidden"}) {
    box.write(std::string(folder).append("/").append(name), "x");
  }
  box.write("/Library/Elsewhere/keep", "x");
  // Links to a folder and to a file, and one further down, must go as links; the file they lead to
  // is read back at the end.
  box.symlink("/Library/Elsewhere", folder + "/link-to-folder");
  box.symlink("/Library/Elsewhere/keep", folder + "/link-to-file");
  box.mkdir(folder + "/sub/deeper");
  box.symlink("/Library/Elsewhere", folder + "/sub/deeper/link");
  expectQuiet(box.run({"uninstall"}));
  EXPECT_TRUE(std::filesystem::is_empty(box.host(kSupport)));
  EXPECT_EQ(box.read("/Library/Elsewhere/keep"), "x");
}

// The link leads to a folder holding a file with a name the support folder might hold, so
// following it would delete that file. Both the link and the file must survive.
TEST(Uninstall, ASupportFolderThatIsALinkIsNotEmptied) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  ASSERT_EQ(box.run({"keychain", "s"}).status, 0);
  box.write("/Library/Elsewhere/lastVersion.txt", "x");
  box.symlink("/Library/Elsewhere", kSupport);
  expectQuiet(box.run({"uninstall"}));
  EXPECT_EQ(box.read("/Library/Elsewhere/lastVersion.txt"), "x");
  EXPECT_TRUE(box.exists(kSupport));
}

// The folder is absent in both runs, and the stored secret alone differs: 255 is expected once the
// first run has taken it.
TEST(Uninstall, AMissingSupportFolderChangesNothingButTheResult) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  ASSERT_EQ(box.run({"keychain", "s"}).status, 0);
  expectQuiet(box.run({"uninstall"}));
  EXPECT_FALSE(box.exists(kSupport));
  expectQuiet(box.run({"uninstall"}), 255);
}

}  // namespace
}  // namespace e2e
