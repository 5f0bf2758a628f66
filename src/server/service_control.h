// Starting and stopping the VPN services: IP forwarding, the launch daemons' "Disabled" key
// and launchctl. Each command runs split (host/confine/worker.h): a worker confined to
// `rights` reads and rewrites, and the unconfined process pauses and starts the tools.
#pragma once

#include "host/confine/path_rules.h"

namespace server {

void startServer(const host::PathRights& rights);
void stopServer(const host::PathRights& rights);
void stopServerOld(const host::PathRights& rights);

// The rewrite both service commands make: "Disabled" set in the launch-daemon list at `path`,
// every other key kept, written back atomically. An unreadable list, a link at the path among
// them, is left byte for byte.
void setDisabled(const char* path, bool disabled);

}  // namespace server
