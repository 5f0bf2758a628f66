// What the helper sets up before anything else, since its caller controls the descriptors,
// umask, limits, signal dispositions and identity it starts with.
#pragma once

namespace host {

// In this order: descriptors 0, 1 and 2 open (on /dev/null where closed, so that no file the
// helper opens later becomes a standard stream); umask 022; SIGPIPE, SIGXFSZ and SIGXCPU
// ignored (a write to a closed pipe, or past the caller's file-size limit, fails instead of
// ending the helper half-way through a change), the file-size and CPU-time limits raised as
// far as the kernel allows; the terminal's stop signals SIGTSTP, SIGTTIN and SIGTTOU ignored;
// SIGCHLD at its default (so children can be waited for); the caller recorded and the process
// made wholly root; no core dumps, and not dumpable (a dump or a /proc view could hold
// secrets).
void prepareProcess();

// Logs what prepareProcess could not do: a helper that did not become root (its set-user-id
// bit or owner changed) can change nothing of root's. Called once the log is started.
void logProcessStart();

}  // namespace host
