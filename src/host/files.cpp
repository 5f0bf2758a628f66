#include "host/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "host/identity.h"
#include "host/unique.h"

namespace host {
namespace {

constexpr std::string_view kTempSuffix = ".tmp";

// Twelve characters from a URL-safe alphabet; 72 bits of randomness.
std::string randomName() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::array<unsigned char, 12> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string out = ".quon-";
  for (unsigned char b : bytes) out += kAlphabet[b & 63];
  out += kTempSuffix;
  return out;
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

}  // namespace

bool exists(const char* path) {
  struct stat st{};
  return ::stat(path, &st) == 0;
}

void createDirectory(const char* path) { (void)::mkdir(path, 0777); }

void createDirectories(const char* path) {
  const std::string_view full = path;
  for (std::size_t slash = full.find('/', 1);; slash = full.find('/', slash + 1)) {
    const std::string prefix(full.substr(0, slash));
    (void)::mkdir(prefix.c_str(), 0755);
    if (slash == std::string_view::npos) break;
  }
}

std::optional<std::string> readFile(const char* path, std::size_t limit) {
  const Fd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st{};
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
  // For "/x" the slash is at 0, so the folder part is empty and becomes "/"; for "/" it is the
  // name that is empty.
  std::string_view name = path.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  std::string_view dir = path.substr(0, slash);
  return PathParts{dir.empty() ? "/" : std::string(dir), std::string(name)};
}

Fd openDirectory(const char* path) {
  return Fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

Fd openDirectoryNoFollow(const char* path) {
  return Fd(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<std::vector<std::string>> listDirectory(const Fd& dir) {
  if (!dir) return std::nullopt;
  const int copy = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    (void)::close(copy);
    return std::nullopt;
  }
  const Unique<DIR, closedir> owned(stream);
  ::rewinddir(stream);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

AtomicFile::AtomicFile(Fd dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {
  if (!dir_) return;
  for (int attempt = 0; attempt < 8 && !file_; ++attempt) {
    tempName_ = randomName();
    file_.reset(::openat(dir_.get(), tempName_.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file_ && errno != EEXIST) break;
  }
  if (!file_) tempName_.clear();
}

AtomicFile::~AtomicFile() {
  if (!tempName_.empty()) (void)::unlinkat(dir_.get(), tempName_.c_str(), 0);
}

bool AtomicFile::write(std::string_view bytes) { return valid() && writeAll(fd(), bytes); }

bool AtomicFile::finish(uid_t uid, gid_t gid, mode_t mode) {
  return valid() && ::fchown(fd(), uid, gid) == 0 && ::fchmod(fd(), mode) == 0 &&
         ::fsync(fd()) == 0;
}

bool AtomicFile::commit(Replace replace) {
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
  return ::fsync(dir_.get()) == 0;
}

bool writeFileAtomically(const char* path, std::string_view bytes, mode_t mode) {
  const std::optional<PathParts> parts = splitPath(path);
  if (!parts) return false;
  AtomicFile file(openDirectory(parts->dir.c_str()), parts->name);
  return file.write(bytes) && file.finish(rootUid(), wheelGid(), mode) &&
         file.commit(Replace::yes);
}

}  // namespace host
