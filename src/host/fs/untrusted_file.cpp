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
int openAndDescribe(int dir, const char* name, Fd& out, struct stat& st) {
  Fd fd(::openat(dir, name, kOpenUntrusted));
  if (!fd) return -errno;
  if (::fstat(fd.get(), &st) != 0) return -errno;
  out = std::move(fd);
  return 0;
}

// 0, or the error that says why `st` is no regular file.
int regularOrWhyNot(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return -ELOOP;
  if (S_ISDIR(st.st_mode)) return -EISDIR;
  return S_ISREG(st.st_mode) ? 0 : -EBADFD;
}

FileOwnership ownershipOf(const struct stat& st) {
  return {st.st_uid, st.st_mode & 07777, st.st_gid};
}

}  // namespace

int openRegularFile(const char* path, RegularFile& out) {
  Fd fd;
  struct stat st {};
  if (const int rc = openAndDescribe(AT_FDCWD, path, fd, st); rc != 0) return rc;
  if (const int rc = regularOrWhyNot(st); rc != 0) return rc;
  out = RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size), ownershipOf(st)};
  return 0;
}

int describeRegularFile(const char* path, FileOwnership& out) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return -errno;
  if (const int rc = regularOrWhyNot(st); rc != 0) return rc;
  out = ownershipOf(st);
  return 0;
}

int describeEntry(const char* path, FileOwnership& out) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return -errno;
  out = ownershipOf(st);
  return 0;
}

Fd openUntrustedAt(const Fd& dir, const char* name, struct stat& st) {
  Fd fd;
  return openAndDescribe(dir.get(), name, fd, st) == 0 ? std::move(fd) : Fd();
}

bool isLoneRegularFile(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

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
