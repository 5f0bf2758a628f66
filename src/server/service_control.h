// Starting and stopping the VPN services: IP forwarding, the launch daemons' "Disabled" key
// and launchctl.
#pragma once

namespace server {

void startServer();
void stopServer();
void stopServerOld();

}  // namespace server
