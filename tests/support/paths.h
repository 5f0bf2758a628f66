// The paths the tests use inside the sandbox: the helper's files, what the front-end stages,
// and where the sandbox keeps its programs and records.
#pragma once

namespace e2e {

// The remote-access configuration and the launch-daemon lists.
inline constexpr const char* kConfigDir = "/Library/Preferences/SystemConfiguration";
inline constexpr const char* kConfig =
    "/Library/Preferences/SystemConfiguration/com.apple.RemoteAccessServers.plist";
inline constexpr const char* kLaunchDaemons = "/Library/LaunchDaemons";
inline constexpr const char* kL2tp = "/Library/LaunchDaemons/com.brindlex.ppp.l2tp.plist";
inline constexpr const char* kPptp = "/Library/LaunchDaemons/com.brindlex.ppp.pptp.plist";

// The support folder, its version files, the system's version, the old startup item.
inline constexpr const char* kApplicationSupport = "/Library/Application Support";
inline constexpr const char* kSupport = "/Library/Application Support/Quon";
inline constexpr const char* kVersion = "/Library/Application Support/Quon/lastVersion.txt";
inline constexpr const char* kMarker = "/Library/Application Support/Quon/runOnLion.txt";
inline constexpr const char* kSystemVersion = "/System/Library/CoreServices/SystemVersion.plist";
inline constexpr const char* kOldStartupItem = "/Library/StartupItems/Quon";

// The PPP files.
inline constexpr const char* kPppDir = "/etc/ppp";
inline constexpr const char* kUserList = "/etc/ppp/users.plist";
inline constexpr const char* kChapSecrets = "/etc/ppp/chap-secrets";

// What the front-end stages in /tmp for the helper to install.
inline constexpr const char* kStagedUserList = "/tmp/users.plist";
inline constexpr const char* kStagedChapSecrets = "/tmp/chap-secrets";
inline constexpr const char* kStagedConfig = "/tmp/com.apple.RemoteAccessServers.plist";
inline constexpr const char* kStagedL2tp = "/tmp/com.brindlex.ppp.l2tp.plist";
inline constexpr const char* kStagedPptp = "/tmp/com.brindlex.ppp.pptp.plist";

// The System keychain: the store and its key.
inline constexpr const char* kKeychains = "/Library/Keychains";
inline constexpr const char* kStore = "/Library/Keychains/System.keychain";
inline constexpr const char* kVarDb = "/var/db";
inline constexpr const char* kKey = "/var/db/SystemKey";

// The helper, and the programs a test puts beside it or in the sandbox's /bin.
inline constexpr const char* kHelperDirInside = "/opt/quon";
inline constexpr const char* kHelperInside = "/opt/quon/quon-helper";
inline constexpr const char* kEnrolmentTool = "/opt/quon/vpnaddkeyagentuser";
inline constexpr const char* kKeychainToolInside = "/opt/quon/quon-keychain";
inline constexpr const char* kDoctorInside = "/opt/quon/quon-doctor";
inline constexpr const char* kStubInside = "/bin/quon-stub";
inline constexpr const char* kStepsInside = "/bin/quon-steps";
inline constexpr const char* kKillAtInside = "/bin/quon-kill-at";

// The sandbox's own records: the run's status and output, the stand-ins' logs.
inline constexpr const char* kTestState = "/run/quon-test";
inline constexpr const char* kToolsLog = "/run/quon-test/tools.log";
inline constexpr const char* kEnrolmentScript = "/run/quon-test/enrolment-script";
inline constexpr const char* kEnrolmentLog = "/run/quon-test/enrolment.log";

}  // namespace e2e
