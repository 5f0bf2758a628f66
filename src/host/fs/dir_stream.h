// Reading the entries of a directory that is already open.
#pragma once

#include <dirent.h>

#include "host/base/fd.h"
#include "host/base/unique.h"

namespace host {

using DirStream = Unique<DIR, closedir>;

// A stream over the entries of `dir`, from the first one. It reads through a descriptor of its
// own (close-on-exec), so `dir` stays open and usable after the stream is gone. Null when the
// stream cannot be made.
[[nodiscard]] DirStream openDirStream(const Fd& dir);

}  // namespace host
