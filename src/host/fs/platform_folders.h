// The system folders a command may have to make before it creates an entry in one: a new
// system may lack folders that the platform the helper was written for always has.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace host {

// The absolute paths of the folders that may be made when missing.
using CreatableFolders = std::span<const char* const>;

// Makes sure each of `folders` (absolute paths) is there. A folder that is there, links
// followed, is kept as it is. A missing one is made with its missing parents, one level at a
// time from "/" through descriptors, each only when it is one of `creatable`, its parent a
// folder of root's that group and others may not write, and no link on the way: owner root,
// group 0, 0755, its parent synced so that a power cut does not lose it. Every folder is
// checked before the first one is made, so that a folder that cannot be made leaves the
// others unmade. 0 when all are there afterwards, else -errno (EPERM: not creatable or under
// an unsafe parent).
[[nodiscard]] int makeFolders(std::span<const std::string> folders, CreatableFolders creatable);
[[nodiscard]] int makeFolder(const std::string& folder, CreatableFolders creatable);
// Whether makeFolder would succeed for `folder` now, without making anything: 0 when it is
// there or could be made, else the -errno makeFolder would end with.
[[nodiscard]] int checkFolderCanBeMade(const std::string& folder, CreatableFolders creatable);
// Where that walk stops for a folder that cannot be made: the path of a link or a file on the
// way, of the parent that is not root's alone, or of the missing folder that may not be made.
// Nothing when the folder is there or could be made.
[[nodiscard]] std::optional<std::string> whatStopsFolder(const std::string& folder,
                                                         CreatableFolders creatable);

}  // namespace host
