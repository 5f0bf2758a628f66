// What the server commands ask of the kernel itself: its IP forwarding switch, and pauses.
#pragma once

namespace host {

// The kernel's IP forwarding switch ("net.inet.ip.forwarding"), here this file.
inline constexpr const char* kIpForwardPath = "/proc/sys/net/ipv4/ip_forward";
void setIpForwarding(bool on);

// Sleeps the whole time, also when a signal interrupts the sleep.
void sleepSeconds(unsigned seconds);

}  // namespace host
