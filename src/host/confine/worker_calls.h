// The system calls the confined worker of the service commands may make: its own (files, the
// talk with its parent, the log) and those of the parse children it makes, which inherit its
// filter beneath their own.
#pragma once

#include "host/confine/syscall_filter.h"

namespace host {

void allowWorkerCalls(SyscallFilter& filter);

}  // namespace host
