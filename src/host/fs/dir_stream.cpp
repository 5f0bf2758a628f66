#include "host/fs/dir_stream.h"

#include <dirent.h>
#include <fcntl.h>

#include <utility>

#include "host/base/unique.h"

namespace host {

struct DirStream::Stream {
  Unique<DIR, closedir> dir;
};

DirStream::DirStream() = default;
DirStream::DirStream(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
DirStream::DirStream(DirStream&&) noexcept = default;
DirStream& DirStream::operator=(DirStream&&) noexcept = default;
DirStream::~DirStream() = default;

std::optional<DirStream::Entry> DirStream::next() {
  if (!stream_) return std::nullopt;
  const dirent* entry = ::readdir(stream_->dir.get());
  if (entry == nullptr) return std::nullopt;
  return Entry{entry->d_name, entry->d_type == DT_DIR};
}

DirStream openDirStream(const Fd& dir) {
  if (!dir) return {};
  Fd copy(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return {};
  Unique<DIR, closedir> stream(::fdopendir(copy.get()));
  if (!stream) return {};
  (void)copy.release();  // the stream closes it
  // A copy shares the file offset: an earlier reader of `dir` may have moved it.
  ::rewinddir(stream.get());
  return DirStream(std::make_unique<DirStream::Stream>(DirStream::Stream{std::move(stream)}));
}

}  // namespace host
