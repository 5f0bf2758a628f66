// What is at a path, as whoever inspects the system sees it: kind, owner, group and mode,
// without opening the file and without changing anything.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

enum class FileKind { regular, directory, link, socket, other };

struct FileStatus {
  FileKind kind = FileKind::other;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;  // the low 12 bits
  std::uint64_t size = 0;
};

enum class Links { follow, describe };

// What is at `path`: 0, or -errno (-ENOENT when nothing is there). With Links::describe a
// link at the last name is described as the link.
[[nodiscard]] int describePath(const char* path, Links links, FileStatus& out);

// The names in the folder at `path` (a link there is not followed), without "." and "..";
// nothing when it cannot be read.
[[nodiscard]] std::optional<std::vector<std::string>> listFolder(const char* path);

}  // namespace host
