// Who the helper acts for and as: the caller's user id, root, and the ids that installed
// files are given.
#pragma once

#include "host/base/system_types.h"

namespace host {

// Records the real user id as the caller.
void recordCaller();

// Makes the process wholly root: supplementary groups dropped, real, effective and saved gid
// and uid 0. Afterwards the caller can no longer signal, stop or trace the helper, and whatever
// the helper creates belongs to root's group, whatever gid it was started with. Without an
// effective uid of 0 nothing changes.
void becomeWhollyRoot();
// 0 when becomeWhollyRoot made the process wholly root, else the errno of the call that failed.
[[nodiscard]] int becomeRootError();

// The user on whose behalf the helper was started: the real uid it was started with (the
// current real uid where nothing was recorded).
[[nodiscard]] Uid callerUid();

// The effective user id: whether the process acts as root now.
[[nodiscard]] Uid effectiveUid();

// setuid(0): the commands that start tools ask for root before they do. Since the start-up
// already became wholly root, this changes nothing any more; it stays as the step of those
// commands.
void becomeRoot();

// The ids that stand for the account "root" and the group "wheel". "wheel" is looked up in
// /etc/group alone, never through NSS; gid 0 where that file has no such group.
[[nodiscard]] Uid rootUid();
[[nodiscard]] Gid wheelGid();

}  // namespace host
