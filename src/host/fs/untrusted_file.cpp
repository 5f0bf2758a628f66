#include "host/fs/untrusted_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "host/base/secret.h"

namespace host {
namespace {

// O_NONBLOCK: opening a FIFO must not wait for a writer. O_NOCTTY: a terminal must never
// become the helper's.
constexpr int kOpenUntrusted = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// 0 or -errno; `out` is set only on success.
int openAndDescribe(int dir, const char* name, Fd& out, FileStatus& status) {
  Fd fd(::openat(dir, name, kOpenUntrusted));
  if (!fd) return -errno;
  if (const int rc = describeFile(fd, status); rc != 0) return rc;
  out = std::move(fd);
  return 0;
}

// 0, or the error that says why `status` is no regular file.
int regularOrWhyNot(const FileStatus& status) {
  if (status.kind == FileKind::link) return -ELOOP;
  if (status.kind == FileKind::directory) return -EISDIR;
  return status.kind == FileKind::regular ? 0 : -EBADFD;
}

FileOwnership ownershipOf(const FileStatus& status) {
  return {status.owner, status.mode, status.group};
}

}  // namespace

int openRegularFile(const char* path, RegularFile& out) {
  Fd fd;
  FileStatus status;
  if (const int rc = openAndDescribe(AT_FDCWD, path, fd, status); rc != 0) return rc;
  if (const int rc = regularOrWhyNot(status); rc != 0) return rc;
  out = RegularFile{std::move(fd), status.size, ownershipOf(status)};
  return 0;
}

int describeRegularFile(const char* path, FileOwnership& out) {
  FileStatus status;
  if (const int rc = describePath(path, Links::describe, status); rc != 0) return rc;
  if (const int rc = regularOrWhyNot(status); rc != 0) return rc;
  out = ownershipOf(status);
  return 0;
}

int describeEntry(const char* path, FileOwnership& out) {
  FileStatus status;
  if (const int rc = describePath(path, Links::describe, status); rc != 0) return rc;
  out = ownershipOf(status);
  return 0;
}

Fd openUntrustedAt(const Fd& dir, const char* name, FileStatus& status) {
  Fd fd;
  return openAndDescribe(dir.get(), name, fd, status) == 0 ? std::move(fd) : Fd();
}

int openUntrustedAt(const Fd& dir, const char* name, Fd& out, FileStatus& status) {
  return openAndDescribe(dir.get(), name, out, status);
}

bool isLoneRegularFile(const FileStatus& status) {
  return status.kind == FileKind::regular && status.links == 1;
}

bool readExactly(const Fd& fd, char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd.get(), out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool atEndOfFile(const Fd& fd) {
  char next = 0;
  const bool end = ::read(fd.get(), &next, 1) == 0;
  wipeBytes(&next, 1);  // the byte after a key is still part of a secret file
  return end;
}

}  // namespace host
