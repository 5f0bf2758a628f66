// What the helper sets up before anything else, since its caller controls the descriptors,
// umask, limits, signal dispositions and identity it starts with.
#pragma once

namespace host {

// In this order: descriptors 0, 1 and 2 open (on /dev/null where closed, so that no file the
// helper opens later becomes a standard stream); umask 022; SIGPIPE, SIGXFSZ and SIGXCPU
// ignored (a write to a closed pipe, or past the caller's file-size limit, fails instead of
// ending the helper half-way through a change), the file-size and CPU-time limits raised as
// far as the kernel allows; the terminal's stop signals SIGTSTP, SIGTTIN and SIGTTOU ignored;
// SIGCHLD at its default (so children can be waited for); the caller recorded; the log started;
// the helper out of any cgroup its caller can reach (see leaveCallersCgroup); the process made
// wholly root; no core dumps, and not dumpable (a dump or a /proc view could hold secrets).
// False when the helper could not leave the caller's cgroup: it must then run nothing.
[[nodiscard]] bool prepareProcess();

}  // namespace host
