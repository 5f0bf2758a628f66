// Starting and stopping the VPN services: IP forwarding, the launch daemons' "Disabled" key
// and launchctl.
#pragma once

namespace server {

void startServer();
void stopServer();
void stopServerOld();

// The rewrite both service commands make: "Disabled" set in the launch-daemon list at `path`,
// every other key kept, written back atomically. An unreadable list, a link at the path among
// them, is left byte for byte.
void setDisabled(const char* path, bool disabled);

}  // namespace server
