// Property lists the tests give the helper: remote-access configurations, and the real
// dictionaries among the fixtures.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace testing_support {

// The service ids a configuration lists under "ActiveServers".
inline constexpr const char* kL2tpId = "com.apple.ppp.l2tp";
inline constexpr const char* kPptpId = "com.apple.ppp.pptp";

// A configuration whose "ActiveServers" array holds these strings, in order.
std::string activeServers(const std::vector<std::string>& ids);
// ... holding both services, L2TP first.
std::string bothServices();

// Every real fixture with a dictionary at the top, XML and binary, each of which
// survives a rewrite with its values.
inline constexpr std::array<const char*, 16> kDictionaryFixtures = {
    "launchd/com.apple.launchdebugd.xml",
    "launchd/sampled.plist",
    "launchd/com.apple.SystemStarter.plist",
    "launchd/missing_req_keys.plist",
    "launchd/com.openssh.sshd.plist",
    "launchd/LaunchDaemonInfo.dnsextd.plist",
    "launchd/org.apache.httpd.plist",
    "launchd/com.apple.racoon.ipsec-92.xml.plist",
    "launchd/com.apple.racoon.ipsec-164.9.binary.plist",
    "launchd/com.apple.racoon.ipsec-305.binary.plist",
    "plistlib/xml.plist",
    "plistlib/binary.plist",
    "plistlib/utf16_bplist.plist",
    "misc/L2TP-kext-Info.plist",
    "misc/configd-53.preferences.xml",
    "ras/com.apple.RemoteAccessServers.vpnd5-template.plist",
};

}  // namespace testing_support
