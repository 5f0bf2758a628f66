// Owner, group and mode: what a file the helper puts in place is given, and what a change sets
// on a file that is already installed.
#pragma once

#include <optional>

#include "host/base/system_types.h"

namespace host {

// All three, given to a new file before it takes its name.
struct NewFileAttributes {
  Uid uid;
  Gid gid;
  Mode mode;
};

// What a change sets on an existing file; an absent owner or group stays as it is.
struct AttributeChange {
  std::optional<Uid> owner = std::nullopt;
  std::optional<Gid> group = std::nullopt;
  Mode mode = 0;
};

// Sets owner and group (where given), then the mode, of the regular file at `path`. A
// symbolic link, any other kind of file, a file with more than one hard link and a file in
// an untrusted directory (see openTrustedDirectory) are left alone.
void changeAttributes(const char* path, const AttributeChange& change);

}  // namespace host
