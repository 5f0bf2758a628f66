#include "host/fs/staged.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "host/fs/files.h"
#include "host/fs/interrupted_copy.h"
#include "host/fs/untrusted_file.h"
#include "host/log/log.h"
#include "host/proc/identity.h"

namespace host {
namespace {

// Largest piece handed to one copy call. Each piece is sent on to the disk as soon as it is
// copied, so that the final fsync finds little left to write: the copy and the write-out
// overlap instead of following each other.
constexpr std::size_t kMaxChunk = std::size_t{8} << 20;

// Whether the user may stage this file: the caller's own, or root's and open to everyone to
// read. A file only root may read, which the caller renamed into /tmp from a folder of its
// own, must not come back readable to everyone.
bool ownerMayStage(const FileStatus& status) {
  return status.owner == callerUid() || (status.owner == 0 && (status.mode & S_IROTH) != 0);
}

// Why the staged-file test refuses the file, or nothing when it passes.
std::optional<std::string> whyNotStageable(const FileStatus& status) {
  if (status.kind != FileKind::regular) return "not a regular file";
  if (status.links != 1) return "more than one hard link";
  if (status.size > kMaxStagedBytes) return "larger than 16 MiB";
  if (ownerMayStage(status)) return std::nullopt;
  if (status.owner == 0) return "root's and not readable by others";
  return "owned by uid " + std::to_string(status.owner) + ", not by the caller (uid " +
         std::to_string(callerUid()) + ")";
}

// Nothing staged is no refusal; a link there, or a file that cannot be opened, is.
void logUnopenable(const char* path, int error) {
  if (error == ELOOP) logRefusal(path, "a symbolic link");
  if (error != ENOENT && error != ELOOP) logFailure(std::string("open ") + path, error);
}

// Whether the file system of `dir` has `size` bytes free for ordinary users: the blocks it
// keeps for root are never spent on a file the caller staged. One that counts no blocks at all
// (a tmpfs mounted with size=0) has no limit, and no reserve either.
bool roomForUsers(const Fd& dir, std::uint64_t size) {
  struct statvfs fs {};
  if (::fstatvfs(dir.get(), &fs) != 0) return false;
  if (fs.f_blocks == 0) return true;
  if (fs.f_frsize == 0) return false;
  return fs.f_bavail >= (size + fs.f_frsize - 1) / fs.f_frsize;
}

bool retryWithoutCopyRange(int error) {
  // EXDEV: another file system (tmpfs /tmp); the others: a kernel or file system without it.
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
         error == EBADF;
}

ssize_t readWrite(int from, off_t offset, int to, std::size_t length) {
  std::array<char, 65536> buffer;
  const ssize_t n = ::pread(from, buffer.data(), std::min(length, buffer.size()), offset);
  if (n <= 0) return n;
  for (ssize_t done = 0; done < n;) {
    const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    done += w;
  }
  return n;
}

// Copies the first `size` bytes of `from` to `to` in the kernel where it can; 0 or -errno.
// The length is the one tested: a staged file that keeps growing cannot keep the copy going.
int copyContent(int from, int to, off_t size) {
  enum class Way { copyRange, sendfile, readWrite } way = Way::copyRange;
  off_t offset = 0;
  while (offset < size) {
    const off_t start = offset;
    const std::size_t chunk = std::min(static_cast<std::size_t>(size - offset), kMaxChunk);
    ssize_t n = -1;
    if (way == Way::copyRange) {
      n = ::copy_file_range(from, &offset, to, nullptr, chunk, 0);
      if (n < 0 && retryWithoutCopyRange(errno)) {
        way = Way::sendfile;
        continue;
      }
    } else if (way == Way::sendfile) {
      n = ::sendfile(to, from, &offset, chunk);
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        way = Way::readWrite;
        continue;
      }
    } else {
      n = readWrite(from, offset, to, chunk);
      if (n > 0) offset += n;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;  // the file shrank since it was tested
    // Only starts the write-out; durability still comes from the fsync that follows.
    (void)::sync_file_range(to, start, offset - start, SYNC_FILE_RANGE_WRITE);
  }
  return 0;
}

}  // namespace

StagedFile::StagedFile(Fd dir, Fd file, std::string name, const FileStatus& status)
    : dir_(std::move(dir)),
      file_(std::move(file)),
      name_(std::move(name)),
      dev_(status.device),
      ino_(status.inode),
      mode_(status.mode),
      size_(status.size) {}

std::optional<StagedFile> StagedFile::open(const char* path) {
  const std::optional<PathParts> parts = splitPath(path);
  if (!parts) return std::nullopt;
  // Only a way to the staged name: a confined command may not list the staging folder.
  Fd dir(::open(parts->dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  FileStatus status;
  Fd file;
  if (const int rc = openUntrustedAt(dir, parts->name.c_str(), file, status); rc != 0) {
    logUnopenable(path, -rc);
    return std::nullopt;
  }
  if (const std::optional<std::string> why = whyNotStageable(status)) {
    logRefusal(path, *why);
    return std::nullopt;
  }
  return StagedFile(std::move(dir), std::move(file), parts->name, status);
}

void StagedFile::moveInto(const char* destDir, Replace replace, const NewFileAttributes& attributes,
                          const InstallLock& lock) const {
  if (!lock.held()) return;
  // A fresh file of root's: nothing of the staged inode (its mode bits, ACLs, other names,
  // descriptors the user keeps open on it) reaches the installed file. The sweep comes first,
  // so that the room test counts what is left once the temporaries are gone.
  Fd dir = openFolderForNewFiles(destDir);
  if (!dir) return;
  const std::string dest = std::string(destDir) + "/" + name_;
  if (!roomForUsers(dir, size_)) return logRefusal(dest, "too little room for ordinary users");
  // Declared first, so that it outlives the copy and its removal of the temporary.
  InterruptedCopy interrupts;
  AtomicFile copy(std::move(dir), name_);
  interrupts.watch(copy.dir(), copy.temporaryName());
  if (!copy.valid()) return logFailure("create a temporary for " + dest, errno);
  if (const int rc = copyContent(file_.get(), copy.fd(), static_cast<off_t>(size_)); rc != 0) {
    return logFailure("copy to " + dest, rc);
  }
  if (!copy.finish(attributes.uid, attributes.gid, attributes.mode)) {
    return logFailure("write " + dest, errno);
  }
  if (!copy.commit(replace)) {
    if (errno == EEXIST) return logRefusal(dest, "already there, and kept");
    return logFailure("put in place " + dest, errno);
  }
  // Something the user put at the staged name since the test stays.
  struct stat now {};
  if (::fstatat(dir_.get(), name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (now.st_dev != dev_ || now.st_ino != ino_) return;
  (void)::unlinkat(dir_.get(), name_.c_str(), 0);
}

}  // namespace host
