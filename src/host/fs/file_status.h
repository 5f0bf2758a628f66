// What is at a path or behind a descriptor: kind, owner, group, mode, size, and the numbers that
// tell one file from another. A path is described without opening the file and without changing
// anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/base/fd.h"
#include "host/base/system_types.h"

namespace host {

enum class FileKind { regular, directory, link, socket, other };

struct FileStatus {
  FileKind kind = FileKind::other;
  Uid owner = 0;
  Gid group = 0;
  Mode mode = 0;  // the low 12 bits
  std::uint64_t size = 0;
  std::uint64_t links = 0;  // hard links
  DeviceNumber device = 0;
  InodeNumber inode = 0;
};

enum class Links { follow, describe };

// What is at `path`: 0, or -errno (-ENOENT when nothing is there). With Links::describe a
// link at the last name is described as the link.
[[nodiscard]] int describePath(const char* path, Links links, FileStatus& out);

// What the open file `fd` is: 0, or -errno.
[[nodiscard]] int describeFile(const Fd& fd, FileStatus& out);

// The names in the folder at `path` (a link there is not followed), without "." and "..";
// nothing when it cannot be read.
[[nodiscard]] std::optional<std::vector<std::string>> listFolder(const char* path);

}  // namespace host
