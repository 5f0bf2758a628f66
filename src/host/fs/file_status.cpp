#include "host/fs/file_status.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "host/fs/files.h"

namespace host {
namespace {

FileKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISLNK(mode)) return FileKind::link;
  if (S_ISSOCK(mode)) return FileKind::socket;
  return FileKind::other;
}

FileStatus statusOf(const struct stat& st) {
  return {kindOf(st.st_mode),
          st.st_uid,
          st.st_gid,
          st.st_mode & 07777,
          static_cast<std::uint64_t>(st.st_size),
          st.st_nlink,
          st.st_dev,
          st.st_ino};
}

}  // namespace

int describePath(const char* path, Links links, FileStatus& out) {
  struct stat st {};
  const int flags = links == Links::describe ? AT_SYMLINK_NOFOLLOW : 0;
  if (::fstatat(AT_FDCWD, path, &st, flags) != 0) return -errno;
  out = statusOf(st);
  return 0;
}

int describeFile(const Fd& fd, FileStatus& out) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return -errno;
  out = statusOf(st);
  return 0;
}

std::optional<std::vector<std::string>> listFolder(const char* path) {
  const Fd dir = openDirectoryNoFollow(path);
  if (!dir) return std::nullopt;
  return listDirectory(dir);
}

}  // namespace host
