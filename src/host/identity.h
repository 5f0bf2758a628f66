// Who the helper acts for and as: the caller's user id, root, and the ids that installed
// files are given.
#pragma once

#include <sys/types.h>

namespace host {

// The real user id: the user on whose behalf the helper was started.
[[nodiscard]] uid_t realUid();

// setuid(0): with an effective uid of 0 this makes the real, effective and saved ids 0, so
// every child started afterwards runs wholly as root. The result is not reported.
void becomeRoot();

// The ids that stand for the account "root" and the group "wheel" (gid 0 where there is no
// such group).
[[nodiscard]] uid_t rootUid();
[[nodiscard]] gid_t wheelGid();

}  // namespace host
