// Removal of a file or of a directory with everything in it.
#pragma once

#include <string>

#include "host/fd.h"

namespace host {

// Removes what is at `path`. A trailing slash is ignored, so a link there is removed as a link
// and its target is never entered. Below the top the walk is descriptor-relative and
// iterative, removes links as links and never enters another mounted file system (whatever
// is mounted below stays, and so do the folders above it). Failures are not reported.
void removeTree(const char* path);

// The same for the entry `name` of an open directory.
void removeTreeAt(const Fd& dir, const std::string& name);

}  // namespace host
