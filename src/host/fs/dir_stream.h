// Reading the entries of a directory that is already open.
#pragma once

#include <memory>
#include <optional>

#include "host/base/fd.h"

namespace host {

// The entries of one directory, in the order the file system gives them.
class DirStream {
 public:
  struct Entry {
    const char* name;  // valid until the next call of next()
    bool directory;    // false also where the file system does not tell an entry's kind
  };

  DirStream();
  DirStream(DirStream&&) noexcept;
  DirStream& operator=(DirStream&&) noexcept;
  ~DirStream();

  explicit operator bool() const { return stream_ != nullptr; }

  // The next entry, "." and ".." among them; nothing at the end, or when a read fails.
  [[nodiscard]] std::optional<Entry> next();

 private:
  struct Stream;
  explicit DirStream(std::unique_ptr<Stream> stream);
  friend DirStream openDirStream(const Fd& dir);

  std::unique_ptr<Stream> stream_;
};

// A stream over the entries of `dir`, from the first one. It reads through a descriptor of its
// own (close-on-exec), so `dir` stays open and usable after the stream is gone. Empty when the
// stream cannot be made, with errno telling why.
[[nodiscard]] DirStream openDirStream(const Fd& dir);

}  // namespace host
