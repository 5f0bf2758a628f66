// Installation of the files the front-end stages under /tmp.
#pragma once

namespace config {

void installUsers();         // "users"
void installRemoteAccess();  // "remote-access"
void copyStartup();          // "copystartup"

}  // namespace config
