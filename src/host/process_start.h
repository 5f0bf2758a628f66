// What the helper sets up before anything else, since its caller controls the descriptors,
// umask, limits and signal dispositions it starts with.
#pragma once

namespace host {

// Descriptors 0, 1 and 2 open (on /dev/null where closed, so that no file the helper opens
// later becomes a standard stream), umask 022, no core dumps (a dump could hold secrets),
// SIGPIPE ignored (a write to a closed pipe fails instead of ending the helper), SIGCHLD at
// its default (so children can be waited for).
void prepareProcess();

}  // namespace host
