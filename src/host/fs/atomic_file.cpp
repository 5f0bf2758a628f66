#include "host/fs/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "host/fs/dir_stream.h"
#include "host/fs/files.h"
#include "host/fs/folder_syncs.h"
#include "host/fs/untrusted_file.h"
#include "host/log/log.h"
#include "host/proc/identity.h"

namespace host {
namespace {

// A temporary's name: the prefix, twelve characters of a URL-safe alphabet (72 bits of
// randomness) and the suffix. Only names of exactly this form are ever taken for a temporary
// that a killed helper left behind.
constexpr std::string_view kTempPrefix = ".quon-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempRandomLength = 12;
constexpr std::string_view kTempAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string randomName() {
  std::array<unsigned char, kTempRandomLength> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string out(kTempPrefix);
  for (unsigned char b : bytes) out += kTempAlphabet[b & 63];
  out += kTempSuffix;
  return out;
}

// Whether `name` in `dir` names the open file `fd`.
bool namesFile(int dir, const char* name, int fd) {
  struct stat open {};
  struct stat named {};
  return ::fstat(fd, &open) == 0 && ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

int lockFile(int fd, int how) {
  while (::flock(fd, how) != 0) {
    if (errno != EINTR) return -errno;
  }
  return 0;
}

// The temporary `name` of `dir`, locked with `lock` (LOCK_EX or LOCK_SH), when no helper
// writes it any more: the writer holds its lock from just after the create until the name is
// gone. Invalid when it is not one left behind.
Fd lockLeftBehind(const Fd& dir, const char* name, int lock) {
  struct stat named {};
  // Opened only when regular: opening a device node may have effects of its own.
  if (::fstatat(dir.get(), name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) {
    return {};
  }
  FileStatus status;
  Fd file = openUntrustedAt(dir, name, status);
  if (!file || !isLoneRegularFile(status) || status.owner != 0) return {};
  if (lockFile(file.get(), lock | LOCK_NB) != 0) return {};
  // The name may have been given to another file between the open and the lock.
  if (!namesFile(dir.get(), name, file.get())) return {};
  return file;
}

// Whether the temporary `name` of `dir` was one left behind, and is gone now.
bool removeIfLeftBehind(const Fd& dir, const char* name) {
  const Fd locked = lockLeftBehind(dir, name, LOCK_EX);
  return locked && ::unlinkat(dir.get(), name, 0) == 0;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool writeWhole(const char* path, std::string_view bytes, const NewFileAttributes& attributes,
                Replace replace, FolderSync sync) {
  const std::optional<PathParts> parts = splitPath(path);
  if (!parts) return false;
  Fd dir = openFolderForNewFiles(parts->dir.c_str());
  if (!dir) {
    if (!exists(parts->dir.c_str())) logFailure("write " + std::string(path), ENOENT);
    return false;
  }
  AtomicFile file(std::move(dir), parts->name);
  if (file.write(bytes) && file.finish(attributes.uid, attributes.gid, attributes.mode) &&
      file.commit(replace, sync)) {
    return true;
  }
  // A new file that another helper placed first is no failure: that one is used.
  if (replace == Replace::yes || errno != EEXIST) logFailure("write " + std::string(path), errno);
  return false;
}

}  // namespace

AtomicFile::AtomicFile(Fd dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {
  if (!dir_) return;
  for (int attempt = 0; attempt < 8 && !file_; ++attempt) {
    tempName_ = randomName();
    Fd file(::openat(dir_.get(), tempName_.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file && errno == EEXIST) continue;
    if (!file) break;
    if (lockFile(file.get(), LOCK_EX) != 0) {
      (void)::unlinkat(dir_.get(), tempName_.c_str(), 0);
      break;
    }
    // Between the create and the lock, another helper may have taken the new file for one
    // left behind and removed it: then this one starts again under a new name.
    if (namesFile(dir_.get(), tempName_.c_str(), file.get())) file_ = std::move(file);
  }
  if (!file_) tempName_.clear();
}

AtomicFile::~AtomicFile() {
  // Also a failed write leaves no change of the folder that a power cut could undo.
  if (!tempName_.empty() && ::unlinkat(dir_.get(), tempName_.c_str(), 0) == 0) {
    syncFolderLater(dir_);
  }
}

bool AtomicFile::write(std::string_view bytes) { return valid() && writeAll(fd(), bytes); }

bool AtomicFile::finish(Uid uid, Gid gid, Mode mode) {
  return valid() && ::fchown(fd(), uid, gid) == 0 && ::fchmod(fd(), mode) == 0 &&
         ::fsync(fd()) == 0;
}

bool AtomicFile::commit(Replace replace, FolderSync sync) {
  if (!valid() || tempName_.empty()) return false;
  if (replace == Replace::yes) {
    if (::renameat(dir_.get(), tempName_.c_str(), dir_.get(), name_.c_str()) != 0) return false;
  } else {
    // A link fails when the name is taken, so an existing file always stays, however many
    // helpers race for the name.
    if (::linkat(dir_.get(), tempName_.c_str(), dir_.get(), name_.c_str(), 0) != 0) return false;
    (void)::unlinkat(dir_.get(), tempName_.c_str(), 0);
  }
  tempName_.clear();
  if (sync == FolderSync::later) {
    syncFolderLater(dir_);
    return true;
  }
  return ::fsync(dir_.get()) == 0;
}

Fd openFolderForNewFiles(const char* path) {
  Fd dir = openTrustedDirectory(path);
  DirStream stream = openDirStream(dir);
  if (!stream) return dir;
  bool removed = false;
  while (const std::optional<DirStream::Entry> entry = stream.next()) {
    if (isTemporaryName(entry->name)) removed = removeIfLeftBehind(dir, entry->name) || removed;
  }
  // Also when the write that follows fails, as when the folder has no room for it: the
  // removals are changes of the folder like any other.
  if (removed) syncFolderLater(dir);
  return dir;
}

bool isTemporaryName(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempRandomLength + kTempSuffix.size()) return false;
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  return name.substr(kTempPrefix.size(), kTempRandomLength).find_first_not_of(kTempAlphabet) ==
         std::string_view::npos;
}

std::vector<std::string> temporariesLeftBehind(const char* path) {
  std::vector<std::string> out;
  std::string folder(path);
  // "dir/" would follow a link at "dir" in spite of O_NOFOLLOW.
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const Fd dir = openDirectoryNoFollow(folder.c_str());
  DirStream stream = openDirStream(dir);
  if (!stream) return out;
  while (const std::optional<DirStream::Entry> entry = stream.next()) {
    // A shared lock fails where a writer holds its own, and keeps no writer waiting for long.
    if (isTemporaryName(entry->name) && lockLeftBehind(dir, entry->name, LOCK_SH)) {
      out.emplace_back(entry->name);
    }
  }
  return out;
}

bool writeFileAtomically(const char* path, std::string_view bytes, Mode mode) {
  return writeFileAtomically(path, bytes, {rootUid(), wheelGid(), mode});
}

bool writeFileAtomically(const char* path, std::string_view bytes,
                         const NewFileAttributes& attributes) {
  return writeWhole(path, bytes, attributes, Replace::yes, FolderSync::later);
}

bool placeNewFile(const char* path, std::string_view bytes, const NewFileAttributes& attributes) {
  return writeWhole(path, bytes, attributes, Replace::no, FolderSync::now);
}

}  // namespace host
