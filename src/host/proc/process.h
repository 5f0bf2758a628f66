// Child processes: an absolute program path and fixed arguments, never a shell.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "host/base/system_types.h"

namespace host {

// Descriptors the child gets as its standard streams; -1 keeps the helper's own.
struct ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts `path` with `args` after the program name (which is the path). The child gets the
// fixed environment PATH=/usr/sbin:/usr/bin:/sbin:/bin and nothing else, the working
// directory "/", the helper's user ids, descriptors 0-2 only, default signal dispositions and
// an empty signal mask. Returns the child's pid; nothing waits for it unless the caller does.
[[nodiscard]] std::optional<Pid> spawnChild(const char* path, const std::vector<std::string>& args,
                                            const ChildStreams& streams = {});

// As spawnChild, but starts the program that `program` refers to (a descriptor from
// openTrustedProgram), so that the file that was checked is the file that runs; argv[0] is
// `name`. A script is started too: its interpreter then finds the script as /dev/fd/N, the one
// descriptor beyond 0-2 that such a child keeps.
[[nodiscard]] std::optional<Pid> spawnChildAt(int program, const std::string& name,
                                              const std::vector<std::string>& args,
                                              const ChildStreams& streams = {});

// Starts a system tool and leaves it running; the helper never waits for it.
void startDetached(const char* path, std::initializer_list<const char*> args);

}  // namespace host
