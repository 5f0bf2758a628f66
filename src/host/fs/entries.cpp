#include "host/fs/entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "host/base/fd.h"

namespace host {

bool entryExists(const char* path) {
  struct stat st {};
  return ::lstat(path, &st) == 0;
}

bool makeFolderAt(const char* path, Mode mode) {
  if (::mkdir(path, mode) == 0) return true;
  struct stat st {};
  return errno == EEXIST && ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool makeLinkAt(const char* target, const char* path) {
  if (::symlink(target, path) == 0) return true;
  if (errno != EEXIST) return false;
  std::string there(4096, '\0');
  const ssize_t n = ::readlink(path, there.data(), there.size());
  return n >= 0 && std::string_view(there.data(), std::size_t(n)) == target;
}

bool appendRecord(const char* path, std::string_view record) {
  // Non-blocking: a FIFO at the path that nobody reads must not hold the writer up.
  const Fd fd(::open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return false;
  ssize_t n = -1;
  do {
    n = ::write(fd.get(), record.data(), record.size());
  } while (n < 0 && errno == EINTR);
  return n == ssize_t(record.size());
}

}  // namespace host
