// The fixed paths, names and values the helper works with. Nothing here is configurable.
#pragma once

#include <array>
#include <string_view>

namespace names {

// Folders the platform the helper was written for always has, and a new Debian lacks. A
// command about to create an entry in one makes it when it is missing, with the missing ones
// above it; nothing else of the system is ever made.
inline constexpr std::array<const char*, 7> kPlatformFolders{
    "/Library",
    "/Library/Keychains",
    "/Library/LaunchDaemons",
    "/Library/Preferences",
    "/Library/Preferences/SystemConfiguration",
    "/Library/Application Support",
    "/var/db",
};

// Support folder and version markers.
inline constexpr const char* kApplicationSupport = "/Library/Application Support";
inline constexpr const char* kSupportFolder = "/Library/Application Support/Quon";
inline constexpr const char* kVersionFile = "/Library/Application Support/Quon/lastVersion.txt";
inline constexpr const char* kUpgradeMarker = "/Library/Application Support/Quon/runOnLion.txt";
inline constexpr std::string_view kUpgradeMarkerText = "Upgraded";
inline constexpr const char* kOldStartupItem = "/Library/StartupItems/Quon/";
inline constexpr const char* kSystemVersionPlist =
    "/System/Library/CoreServices/SystemVersion.plist";

// Server control.
inline constexpr const char* kRemoteAccessPlist =
    "/Library/Preferences/SystemConfiguration/com.apple.RemoteAccessServers.plist";
inline constexpr const char* kRemoteAccessDir = "/Library/Preferences/SystemConfiguration/";
inline constexpr const char* kLaunchDaemonsDir = "/Library/LaunchDaemons/";
inline constexpr const char* kL2tpPlist = "/Library/LaunchDaemons/com.brindlex.ppp.l2tp.plist";
inline constexpr const char* kPptpPlist = "/Library/LaunchDaemons/com.brindlex.ppp.pptp.plist";
inline constexpr const char* kL2tpId = "com.apple.ppp.l2tp";
inline constexpr const char* kPptpId = "com.apple.ppp.pptp";
inline constexpr const char* kActiveServers = "ActiveServers";
inline constexpr const char* kDisabled = "Disabled";

struct Service {
  const char* id;     // its identifier in "ActiveServers"
  const char* plist;  // its launch-daemon property list
};
// Always handled in this order, one service to its end before the next.
inline constexpr std::array<Service, 2> kServices{{{kL2tpId, kL2tpPlist}, {kPptpId, kPptpPlist}}};

// System tools, started without waiting.
inline constexpr const char* kLaunchctl = "/bin/launchctl";
inline constexpr const char* kSysctl = "/usr/sbin/sysctl";
inline constexpr const char* kKillall = "/usr/bin/killall";
inline constexpr const char* kIpForwardingOff = "net.inet.ip.forwarding=0";

// PPP files.
inline constexpr const char* kPppDir = "/etc/ppp";
// Held by each install from its room test to its rename (root's alone: folder 0700, file 0600).
inline constexpr const char* kInstallLockDir = "/run/quon-helper";
inline constexpr const char* kInstallLockName = "install.lock";
inline constexpr const char* kUserList = "/etc/ppp/users.plist";
inline constexpr const char* kChapSecrets = "/etc/ppp/chap-secrets";
inline constexpr unsigned kPppFileMode = 0600;
inline constexpr unsigned kUserListOpenMode = 0644;
inline constexpr unsigned kUserListPrivateMode = 0600;

// Files the front-end stages for installation, each moved under its own name.
inline constexpr const char* kStagedUserList = "/tmp/users.plist";
inline constexpr const char* kStagedChapSecrets = "/tmp/chap-secrets";
inline constexpr const char* kStagedRemoteAccess = "/tmp/com.apple.RemoteAccessServers.plist";
inline constexpr const char* kStagedL2tp = "/tmp/com.brindlex.ppp.l2tp.plist";
inline constexpr const char* kStagedPptp = "/tmp/com.brindlex.ppp.pptp.plist";
// What root's services read: never writable by anyone but root.
inline constexpr unsigned kSystemFileMode = 0644;

// Keychain.
inline constexpr const char* kSystemKeychain = "/Library/Keychains/System.keychain";
inline constexpr const char* kSystemKey = "/var/db/SystemKey";
inline constexpr std::string_view kSharedSecretService = "com.apple.net.racoon";
inline constexpr std::string_view kSharedSecretAccount = "com.apple.ppp.l2tp";
inline constexpr std::string_view kSharedSecretLabel = "com.apple.net.racoon";
inline constexpr std::string_view kRasService = "com.apple.ras";

// Notification of "show".
inline constexpr const char* kNotifyPath = "/com/brindlex/Quon";
inline constexpr const char* kNotifyInterface = "com.brindlex.Quon";
inline constexpr const char* kUsersUnlocked = "usersUnlocked";
inline constexpr const char* kSystemBusAddress = "unix:path=/run/dbus/system_bus_socket";

// Directory enrolment.
inline constexpr const char* kEnrolmentTool = "vpnaddkeyagentuser";

}  // namespace names
