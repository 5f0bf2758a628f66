// File operations of the file manager, on fixed absolute paths.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/fd.h"

namespace host {

// Whether something is at the path, links followed. A path that ends in "/" passes only for a
// directory or a link to one.
[[nodiscard]] bool exists(const char* path);

// Creates one directory whose parent exists, with the default mode (0777 less the umask).
void createDirectory(const char* path);
// Creates the directory and every missing folder above it, mode 0755 less the umask.
void createDirectories(const char* path);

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

// Opens a directory by path for use as the base of descriptor-relative calls.
[[nodiscard]] Fd openDirectory(const char* path);
// The same, but fails when the last name is a link (the folders above it may be links).
[[nodiscard]] Fd openDirectoryNoFollow(const char* path);
// The names of the entries of an open directory, without "." and ".."; empty when it cannot be
// read.
[[nodiscard]] std::optional<std::vector<std::string>> listDirectory(const Fd& dir);

enum class Replace { no, yes };

// A new file that takes the place of `name` in a directory only when committed. It is written
// under a fresh random name that never ends in ".plist"; until commit() succeeds the target
// stays as it was, and the destructor removes a temporary that was not committed.
class AtomicFile {
 public:
  AtomicFile(Fd dir, std::string name);
  AtomicFile(AtomicFile&&) = default;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  [[nodiscard]] bool valid() const { return file_.valid(); }
  [[nodiscard]] int fd() const { return file_.get(); }
  [[nodiscard]] bool write(std::string_view bytes);
  // Final owner and mode, then fsync: the content is on disk before the name points at it.
  [[nodiscard]] bool finish(uid_t uid, gid_t gid, mode_t mode);
  // Puts the file at its name (replacing, or only when nothing is there) and makes the
  // directory entry durable. False also when the file is in place but the directory could
  // not be synced: the change may not survive a power cut, so what it replaces in the
  // caller's eyes (a staged file) must stay.
  [[nodiscard]] bool commit(Replace replace);

 private:
  Fd dir_;
  Fd file_;
  std::string name_;
  std::string tempName_;
};

// Writes `bytes` as the whole new content of `path`: owner root, group wheel, `mode`. Either
// the old or the new file is at the path at every moment, and a failure leaves the old one.
[[nodiscard]] bool writeFileAtomically(const char* path, std::string_view bytes, mode_t mode);

}  // namespace host
