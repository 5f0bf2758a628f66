// A launch-daemon list read for the loader: whole, parsed in the parse child, and refused
// unless it is a regular file of root's that group and others may not write.
#pragma once

#include "host/base/plist_value.h"
#include "host/fs/untrusted_file.h"

namespace launchctl {

struct ListReading {
  enum class Status { read, missing, dubious, unreadable };
  Status status = Status::unreadable;
  host::PlistDictionary dictionary;  // when read
  host::FileOwnership file;          // unless missing
};

// The list at `path`; a link at the last name is not followed, and is dubious.
[[nodiscard]] ListReading readList(const char* path);

// Whether a file of this owner and mode is one whose ownership launchd finds dubious.
[[nodiscard]] bool isDubious(const host::FileOwnership& file);

// launchd's words for such a list.
inline constexpr const char* kDubiousMessage = "Dubious ownership on file (skipping)";

}  // namespace launchctl
