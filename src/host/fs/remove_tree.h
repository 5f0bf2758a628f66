// Removal of a file or of a directory with everything in it. Each removal is made durable by
// one sync, through syncFolderLater(), of the folder that held what was removed: on a
// journaling file system the removal of the top commits after the removals below it, so the
// folders on the way need none. A folder below that stays (it holds a mount) is synced too.
// What a removal leaves behind, and a folder path that names no folder, reach the log (one
// line for each path asked for, naming the first entry that stayed and why); what is missing
// does not.
#pragma once

namespace host {

// Removes what is at `path`, whatever it is: a link is removed as a link and its target is never
// entered. Below the top the walk is descriptor-relative and iterative, removes links as links
// and never enters another mounted file system (whatever is mounted below stays, and so do the
// folders above it). A path that ends in "/" names a folder, as for removeFolder(). What
// stays is logged.
void removeTree(const char* path);

// Removes the folder at `path` with everything in it. The path names a folder, as a path with a
// trailing slash does: a link there is removed as a link, and anything else that is not a folder
// (a regular file, a FIFO, a device) is left alone.
void removeFolder(const char* path);

// Removes every entry of the folder at `path`, as removeTree() does, and keeps the folder. A link
// there is not followed: nothing is removed through it.
void emptyFolder(const char* path);

}  // namespace host
