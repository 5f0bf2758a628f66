// Plain directory entries for writers whose folder nobody else writes while they run (a
// systemd generator's output folder): a folder, a symbolic link, a record appended to a
// device or log file, and whether anything at all is at a name.
#pragma once

#include <string_view>

#include "host/base/system_types.h"

namespace host {

// Whether any entry is at `path`, a dangling link included (the last name is not followed).
[[nodiscard]] bool entryExists(const char* path);

// Makes the folder at `path` with `mode`; true also when a folder is there already.
[[nodiscard]] bool makeFolderAt(const char* path, Mode mode);

// Makes a symbolic link at `path` to `target`; true also when that very link is there.
[[nodiscard]] bool makeLinkAt(const char* target, const char* path);

// Appends `record` to the file or device at `path` in one write, without creating it (for
// /dev/kmsg, where each write is one message); false when it cannot be opened or written.
[[nodiscard]] bool appendRecord(const char* path, std::string_view record);

}  // namespace host
