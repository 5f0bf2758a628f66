// The smoke case: a few commands of each kind end to end, run by scripts/package.sh against the
// helper and the keychain tool that the package installed (QUON_HELPER, QUON_KEYCHAIN_TOOL);
// without those variables, against the build's own programs.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "keychain_e2e.h"

namespace e2e {
namespace {

// A keychain sandbox whose administrator's tool is the one under test.
class SmokeBox : public KeychainBox {
 public:
  // The base class is built first, so host() can already be used here. With the variable unset or
  // empty, the sandbox keeps whatever tool the base class set up.
  SmokeBox() {
    const char* tool = std::getenv("QUON_KEYCHAIN_TOOL");
    if (tool == nullptr || *tool == '\0') return;
    // Without overwrite_existing, a file already at this path would make the copy throw. A failed
    // copy throws too, so the test fails instead of going on with a different tool.
    std::filesystem::copy_file(tool, host(kKeychainToolInside),
                               std::filesystem::copy_options::overwrite_existing);
  }
};

TEST(Smoke, StartsAndStopsAListedService) {
  REQUIRE_SANDBOX();
  // Puts the helper's path in the test report, to show which program a run exercised.
  RecordProperty("helper", helperBinary());
  Sandbox box;
  box.write(kConfig, activeServers({kL2tpId}));
  box.copyFixture("launchd/com.openssh.sshd.plist", kL2tp);  // has Disabled = true
  box.copyFixture("launchd/sampled.plist", kPptp);           // not listed

  RunResult r = box.run({"startServer"});
  expectQuiet(r);
  EXPECT_EQ(r.ipForward, "1");
  EXPECT_EQ(disabledValue(box.host(kL2tp)), "false");
  EXPECT_EQ(disabledValue(box.host(kPptp)), "none") << "an unlisted service is left alone";
  // The ASSERT on the count guards the calls[0] reads below. It also shows that launchctl is the
  // only tool recorded, though forwarding is now 1.
  const std::vector<ToolCall> calls = box.toolCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(commandLine(calls[0]),
            (std::vector<std::string>{"/bin/launchctl", "load", "-w", kL2tp}));
  EXPECT_EQ(calls[0].ruid, 0u) << "the tools run wholly as root";

  // Without this, the load recorded above would show up among the stop's commands.
  box.clearToolCalls();
  r = box.run({"stopServer"});
  expectQuiet(r);
  EXPECT_EQ(r.ipForward, "0");
  EXPECT_EQ(disabledValue(box.host(kL2tp)), "true");
  // startedTools sorts, so this list must be in sorted order, not start order: "/bin/..." comes
  // before "/usr/...".
  EXPECT_EQ(startedTools(box), (std::vector<std::vector<std::string>>{
                                   {"/bin/launchctl", "unload", "-w", kL2tp},
                                   {"/usr/sbin/sysctl", "-w", "net.inet.ip.forwarding=0"}}));
}

TEST(Smoke, StoresTheSharedSecretAndUninstallTakesEverythingAway) {
  REQUIRE_SANDBOX();
  SmokeBox box;
  box.write(kUserList, "<plist/>", 0600, 0, 10);
  box.write(kConfig, "<plist version=\"1.0\"><dict/></plist>");
  box.copyFixture("launchd/com.openssh.sshd.plist", kL2tp);
  box.copyFixture("launchd/sampled.plist", kPptp);
  box.write(kVersion, "3.1");

  expectQuiet(box.run({"keychain", "s3cret"}));
  EXPECT_EQ(box.items(), nlohmann::json::array({sharedSecretItem("s3cret")}));

  // The shared secret alone doesn't satisfy delvpnkey, which ends with 255. Once the kRasService
  // item is added it ends with 0, and only that item goes.
  expectQuiet(box.run({"delvpnkey"}), 255);
  box.add(kRasService, "ras", "remote access");
  expectQuiet(box.run({"delvpnkey"}));
  EXPECT_EQ(box.items(), nlohmann::json::array({sharedSecretItem("s3cret")}));

  expectQuiet(box.run({"uninstall"}));
  for (const char* gone : {kPppDir, kConfig, kL2tp, kPptp}) EXPECT_FALSE(box.exists(gone)) << gone;
  // is_empty throws on a missing path, so this also requires that the folder itself is still
  // there.
  EXPECT_TRUE(std::filesystem::is_empty(box.host(kSupport)));
  EXPECT_EQ(box.items(), nlohmann::json::array());
  // A repeated uninstall ends with 255, unlike the first.
  expectQuiet(box.run({"uninstall"}), 255);
}

TEST(Smoke, CreatesTheSupportFolderAndRecordsTheVersion) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.copyFixture("systemversion/10.7.2.plist", kSystemVersion);
  expectQuiet(box.run({"createSupportFolder"}));
  EXPECT_EQ(ownerAndMode(box.host(kSupport)), "0:0 0755");
  expectQuiet(box.run({"fileChecks", "2.1"}));
  EXPECT_EQ(box.read(kVersion), "2.1");
  EXPECT_EQ(box.read(kMarker), "Upgraded");
}

TEST(Smoke, AnUnknownWordDoesNothingAndAFailedEnrolmentEndsWith255) {
  REQUIRE_SANDBOX();
  Sandbox box;
  // Taken before both commands, so the single diff at the end covers the two together.
  const Snapshot before = snapshot(box);
  expectQuiet(box.run({"Users"}));
  // No enrolment tool beside the helper.
  expectQuiet(box.run({"directory", "admin", "password", "/LDAPv3/127.0.0.1"}), 255);
  EXPECT_TRUE(diff(before, snapshot(box)).empty());
  EXPECT_TRUE(box.toolCalls().empty());
}

}  // namespace
}  // namespace e2e
