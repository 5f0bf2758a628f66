// Files that an ordinary user can reach, and may have put, swapped or linked there: opened
// read-only without following a link at the last name, without waiting for a FIFO's writer
// and without ever becoming the helper's terminal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/base/fd.h"
#include "host/base/system_types.h"
#include "host/fs/file_status.h"

namespace host {

// Owner, group and permission bits, as they were when the file was opened or described.
struct FileOwnership {
  Uid owner = 0;
  Mode permissions = 0;  // the mode's low 12 bits
  Gid group = 0;
};

struct RegularFile {
  Fd fd;
  std::uint64_t size = 0;  // when it was opened
  FileOwnership ownership;
};

// Opens the regular file at `path`. 0, or -errno: -ELOOP for a symbolic link, -EISDIR for a
// directory, -EBADFD for any other kind of file.
[[nodiscard]] int openRegularFile(const char* path, RegularFile& out);

// What is at `path`, without following a link at the last name and without opening it.
// 0, or -errno: -ENOENT when nothing is there, -ELOOP for a symbolic link, -EISDIR for a
// directory, -EBADFD for any other kind of file.
[[nodiscard]] int describeRegularFile(const char* path, FileOwnership& out);

// The owner, group and mode of whatever is at `path`, a symbolic link itself where one is at
// the last name. 0, or -errno.
[[nodiscard]] int describeEntry(const char* path, FileOwnership& out);

// Opens the entry `name` of `dir`, whatever its kind, and describes the open file in `status`;
// invalid when it cannot be opened or described.
[[nodiscard]] Fd openUntrustedAt(const Fd& dir, const char* name, FileStatus& status);
// The same, 0 or -errno; `out` is set only on success.
[[nodiscard]] int openUntrustedAt(const Fd& dir, const char* name, Fd& out, FileStatus& status);

// A regular file of one hard link: a second name could belong to a file the user may not read.
[[nodiscard]] bool isLoneRegularFile(const FileStatus& status);

// Reads exactly `size` bytes from the current offset; false when the file ends first or a
// read fails.
[[nodiscard]] bool readExactly(const Fd& fd, char* out, std::size_t size);
// Whether nothing is left to read from the current offset.
[[nodiscard]] bool atEndOfFile(const Fd& fd);

}  // namespace host
