#include "host/fs/install_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "host/fs/files.h"
#include "host/log/log.h"

namespace host {
namespace {

// Only root may open or lock it: a lock anyone may take (on a destination folder, say) would
// let the caller hold every install back.
bool isRootsAlone(const Fd& fd, mode_t kind) {
  struct stat st {};
  return fd && ::fstat(fd.get(), &st) == 0 && (st.st_mode & S_IFMT) == kind && st.st_uid == 0 &&
         (st.st_mode & 077) == 0 && (kind == S_IFDIR || st.st_nlink == 1);
}

Fd openLockFolder(const char* path) {
  const std::optional<PathParts> parts = splitPath(path);
  if (!parts) return {};
  // Only a way to the lock's folder (a confined command may not list its parent), held to the
  // test of openTrustedDirectory: a root-owned folder that neither group nor others may write.
  const Fd parent(::open(parts->dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!parent || ::fstat(parent.get(), &st) != 0 || st.st_uid != 0 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    logRefusal(parts->dir, "not a folder of root's that only root may write");
    return {};
  }
  if (::mkdirat(parent.get(), parts->name.c_str(), 0700) != 0 && errno != EEXIST) return {};
  Fd dir(
      ::openat(parent.get(), parts->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return isRootsAlone(dir, S_IFDIR) ? std::move(dir) : Fd();
}

Fd openLockFile(const Fd& dir, const char* name) {
  Fd file(::openat(dir.get(), name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  return isRootsAlone(file, S_IFREG) ? std::move(file) : Fd();
}

bool lockWithin(const Fd& file, int seconds) {
  // Short naps: a copy under the lock takes milliseconds, and no waiting helper may sleep
  // through its turn for long.
  constexpr long kNapNs = 2'000'000;
  for (long waited = 0; waited <= seconds * 1'000'000'000L; waited += kNapNs) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    const timespec nap{0, kNapNs};
    (void)::nanosleep(&nap, nullptr);
  }
  return false;
}

}  // namespace

InstallLock InstallLock::take(const char* dir, const char* name) {
  const Fd folder = openLockFolder(dir);
  if (!folder) return InstallLock(Fd());
  Fd file = openLockFile(folder, name);
  if (!file || !lockWithin(file, kMaxWaitSeconds)) return InstallLock(Fd());
  return InstallLock(std::move(file));
}

}  // namespace host
