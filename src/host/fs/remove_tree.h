// Removal of a file or of a directory with everything in it. Each removal is made durable by
// one sync, through syncFolderLater(), of the folder that held what was removed: on a
// journaling file system the removal of the top commits after the removals below it, so the
// folders on the way need none. A folder below that stays (it holds a mount) is synced too.
#pragma once

#include <string>

#include "host/base/fd.h"

namespace host {

// Removes what is at `path`, whatever it is: a link is removed as a link and its target is never
// entered. Below the top the walk is descriptor-relative and iterative, removes links as links
// and never enters another mounted file system (whatever is mounted below stays, and so do the
// folders above it). A path that ends in "/" names a folder, as for removeFolder().
void removeTree(const char* path);

// Removes the folder at `path` with everything in it. The path names a folder, as a path with a
// trailing slash does: a link there is removed as a link, and anything else that is not a folder
// (a regular file, a FIFO, a device) is left alone.
void removeFolder(const char* path);

// Removes the entry `name` of an open directory, whatever it is, as removeTree() does.
void removeTreeAt(const Fd& dir, const std::string& name);

}  // namespace host
