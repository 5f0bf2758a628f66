#include "host/fs/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "host/fs/dir_stream.h"
#include "host/log/log.h"

namespace host {

bool exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

bool isDirectory(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> readFile(const char* path, std::size_t limit) {
  const Fd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::size_t>(st.st_size) > limit) return std::nullopt;
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 65536> buffer;
  // The file may grow while it is read: the limit holds for what is read, not for st_size.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<PathParts> splitPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return PathParts{".", std::string(path)};
  std::string_view name = path.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  std::string_view dir = path.substr(0, slash);
  return PathParts{dir.empty() ? "/" : std::string(dir), std::string(name)};
}

int checkParentWritable(const char* path) {
  const std::optional<PathParts> parts = splitPath(path);
  if (!parts) return -EINVAL;
  return ::faccessat(AT_FDCWD, parts->dir.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : -errno;
}

int checkAccess(const char* path, Access access) {
  const int mode = access == Access::read ? R_OK : W_OK;
  return ::faccessat(AT_FDCWD, path, mode, AT_EACCESS) == 0 ? 0 : -errno;
}

Fd openDirectory(const char* path) { return Fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

Fd openDirectoryNoFollow(const char* path) {
  return Fd(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::string_view whyNotAFolder(const char* path, int error) {
  struct stat st {};
  if (error == ELOOP || (error == ENOTDIR && ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode))) {
    return "a symbolic link";
  }
  return error == ENOTDIR ? "not a folder" : "";
}

namespace {

enum class Report { no, yes };

// A missing folder is no refusal: whoever needs it reports that it is missing.
void logUnopenable(const std::string& path, int error) {
  const std::string_view why = whyNotAFolder(path.c_str(), error);
  if (why == "a symbolic link") logRefusal(path, "a symbolic link, not a folder");
  if (why == "not a folder") logRefusal(path, why);
  if (why.empty() && error != ENOENT) logFailure("open " + path, error);
}

void logUntrusted(const std::string& path, const struct stat& st) {
  if (st.st_uid != 0) {
    logRefusal(path, "folder owned by uid " + std::to_string(st.st_uid) + ", not by root");
    return;
  }
  std::array<char, 8> mode{};
  (void)std::snprintf(mode.data(), mode.size(), "%04o", st.st_mode & 07777U);
  logRefusal(path, std::string("folder writable by group or others (mode ") + mode.data() + ")");
}

Fd openTrusted(const char* path, Report report) {
  std::string p(path);
  // "dir/" would follow a link at "dir" in spite of O_NOFOLLOW.
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  Fd dir = openDirectoryNoFollow(p.c_str());
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0) {
    if (report == Report::yes) logUnopenable(p, errno);
    return Fd();
  }
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    if (report == Report::yes) logUntrusted(p, st);
    return Fd();
  }
  return dir;
}

}  // namespace

Fd openTrustedDirectory(const char* path) { return openTrusted(path, Report::yes); }

bool isTrustedDirectory(const char* path) { return openTrusted(path, Report::no).valid(); }

std::optional<std::vector<std::string>> listDirectory(const Fd& dir) {
  DirStream stream = openDirStream(dir);
  if (!stream) return std::nullopt;
  std::vector<std::string> names;
  while (const std::optional<DirStream::Entry> entry = stream.next()) {
    const std::string_view name = entry->name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

}  // namespace host
