#include "host/fs/dir_stream.h"

#include <fcntl.h>

namespace host {

DirStream openDirStream(const Fd& dir) {
  if (!dir) return nullptr;
  Fd copy(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return nullptr;
  DirStream stream(::fdopendir(copy.get()));
  if (!stream) return nullptr;
  (void)copy.release();  // the stream closes it
  // A copy shares the file offset: an earlier reader of `dir` may have moved it.
  ::rewinddir(stream.get());
  return stream;
}

}  // namespace host
