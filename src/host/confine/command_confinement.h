// The in-process confinement of a command that starts no program: a Landlock domain built from
// its rights over paths, with what every command needs besides, then its system-call filter.
#pragma once

#include "host/confine/filter_rules.h"
#include "host/confine/path_rules.h"

namespace host {

// Restricts the calling process, and everything it starts from now on, to `rights` and the
// common base: the shared libraries and converters loaded on first use, the dynamic loader's
// cache and the passwd file (the parse child's account); then loads the compiled filter
// `calls`. Call it before any other thread exists. Best effort: where the kernel lacks or
// refuses a step, the process keeps what the kernel allowed, and the refusal is logged.
void confineInProcess(const PathRights& rights, FilterId calls);

}  // namespace host
