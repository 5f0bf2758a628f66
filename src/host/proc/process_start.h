// What the helper sets up before anything else, since its caller controls the descriptors,
// umask, limits, signal dispositions and identity it starts with.
#pragma once

namespace host {

// The first call of main. Afterwards no file the helper opens can become a standard stream, no
// signal or limit of the caller's ends it half-way through a change or stops it, children can
// be waited for, the caller is recorded, the helper runs out of any cgroup its caller can reach
// (see leaveCallersCgroup), the process is wholly root, and nothing of it can be dumped (a dump
// or a /proc view could hold secrets). False when the helper could not leave the caller's
// cgroup: it must then run nothing.
[[nodiscard]] bool prepareProcess();

// Logs what prepareProcess could not do: a helper that did not become root (its set-user-id
// bit or owner changed) can change nothing of root's; one that could not leave its caller's
// cgroup runs nothing. Called once the log is started.
void logProcessStart();

}  // namespace host
