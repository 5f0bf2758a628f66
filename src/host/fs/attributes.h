// Owner, group and mode: what a file the helper puts in place is given, and what a change sets
// on a file that is already installed.
#pragma once

#include <sys/types.h>

#include <optional>

namespace host {

// All three, given to a new file before it takes its name.
struct NewFileAttributes {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

// What a change sets on an existing file; an absent owner or group stays as it is.
struct AttributeChange {
  std::optional<uid_t> owner = std::nullopt;
  std::optional<gid_t> group = std::nullopt;
  mode_t mode = 0;
};

// Sets owner and group (where given), then the mode, of the regular file at `path`. A
// symbolic link, any other kind of file, a file with more than one hard link and a file in
// an untrusted directory (see openTrustedDirectory) are left alone. Nothing is reported.
void changeAttributes(const char* path, const AttributeChange& change);

}  // namespace host
