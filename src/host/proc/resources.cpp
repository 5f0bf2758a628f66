#include "host/proc/resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace host {
namespace {

bool rootOnly(const Fd& fd, mode_t type) {
  struct stat st {};
  return fd && ::fstat(fd.get(), &st) == 0 && (st.st_mode & S_IFMT) == type && st.st_uid == 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::optional<std::string> ownExecutable() {
  // readlink does not say when it truncated: grow until the answer fits.
  for (std::size_t size = 256; size <= 65536; size *= 2) {
    std::vector<char> buffer(size);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size())
      return std::string(buffer.data(), static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<std::string> resourcePath(std::string_view name) {
  const std::optional<std::string> exe = ownExecutable();
  if (!exe) return std::nullopt;
  const std::size_t slash = exe->rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return exe->substr(0, slash + 1) + std::string(name);
}

Fd openTrustedProgram(const std::string& path) {
  if (!path.starts_with('/')) return {};
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootOnly(dir, S_IFDIR)) return {};
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string name = path.substr(start, slash == std::string::npos ? slash : slash - start);
    // "." and ".." would step outside the chain of directories just checked.
    if (name.empty() || name == "." || name == "..") return {};
    if (slash == std::string::npos) {
      Fd file(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      return rootOnly(file, S_IFREG) ? std::move(file) : Fd();
    }
    Fd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootOnly(next, S_IFDIR)) return {};
    dir = std::move(next);
    start = slash + 1;
  }
}

bool isTrustedProgram(const std::string& path) { return openTrustedProgram(path).valid(); }

}  // namespace host
