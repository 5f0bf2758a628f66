// File operations of the file manager on fixed absolute paths, and the directory openers that
// descriptor-relative work starts from.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/fd.h"

namespace host {

// Whether something is at the path, links followed. As everywhere in path lookup, a path that
// ends in "/" passes only for a directory or a link to one.
[[nodiscard]] bool exists(const char* path);
// Whether a directory, or a link to one, is at the path.
[[nodiscard]] bool isDirectory(const char* path);

// The whole content of a regular file, links followed; empty when it is missing, not a regular
// file, unreadable or larger than `limit` bytes. Never blocks on a FIFO.
[[nodiscard]] std::optional<std::string> readFile(const char* path, std::size_t limit);

// The directory part and the last name of a path ("/a/b/" gives "/a", "b"); a path without a
// name ("/", "") gives no name.
struct PathParts {
  std::string dir;
  std::string name;
};
[[nodiscard]] std::optional<PathParts> splitPath(std::string_view path);

// 0 when the effective user may create entries in the folder that holds `path`, else -errno.
[[nodiscard]] int checkParentWritable(const char* path);

// 0 when the effective user may read, or write, what is at `path` (links followed), else -errno:
// -EROFS for a read-only mount, -EACCES where the permissions refuse it. Nothing is opened.
enum class Access { read, write };
[[nodiscard]] int checkAccess(const char* path, Access access);

// Opens a directory by path for use as the base of descriptor-relative calls.
[[nodiscard]] Fd openDirectory(const char* path);
// The same, but fails when the last name is a link (the folders above it may be links).
[[nodiscard]] Fd openDirectoryNoFollow(const char* path);
// Why openDirectoryNoFollow(path) failed with `error`, for the log: "a symbolic link" or "not a
// folder", or empty for any other error. The open fails with ENOTDIR on a link as well, so
// the path is looked at once more.
[[nodiscard]] std::string_view whyNotAFolder(const char* path, int error);
// Opens a trusted folder: the one opener of every folder that files are written or installed
// into or changed in. Nothing is opened when the path is a symbolic link (a trailing slash is
// ignored), not a directory, not owned by root, or writable by group or others: whoever else
// could change the folder could swap what root writes there. A refused folder is logged.
[[nodiscard]] Fd openTrustedDirectory(const char* path);
// Whether openTrustedDirectory would open the folder; nothing is logged.
[[nodiscard]] bool isTrustedDirectory(const char* path);

// The names of the entries of an open directory, without "." and ".."; empty when it cannot be
// read.
[[nodiscard]] std::optional<std::vector<std::string>> listDirectory(const Fd& dir);

}  // namespace host
