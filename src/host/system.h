// Process identity, kernel variables and pauses.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace host {

// setuid(0): with an effective uid of 0 this makes the real, effective and saved ids 0, so
// every child started afterwards runs wholly as root. The result is not reported.
void becomeRoot();

// The kernel's IP forwarding switch ("net.inet.ip.forwarding"), here
// /proc/sys/net/ipv4/ip_forward. The result is not reported.
void setIpForwarding(bool on);

// Sleeps the whole time, also when a signal interrupts the sleep.
void sleepSeconds(unsigned seconds);

// The real user id: the user on whose behalf the helper was started.
[[nodiscard]] uid_t realUid();

// The path of the running program, as the kernel recorded it (/proc/self/exe); never argv[0].
[[nodiscard]] std::optional<std::string> ownExecutable();

}  // namespace host
