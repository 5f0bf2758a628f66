#include "host/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "host/files.h"
#include "host/identity.h"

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

bool writeWhole(const char* path, std::string_view bytes, const NewFileAttributes& attributes,
                Replace replace) {
  const std::optional<PathParts> parts = splitPath(path);
  if (!parts) return false;
  AtomicFile file(openTrustedDirectory(parts->dir.c_str()), parts->name);
  return file.write(bytes) && file.finish(attributes.uid, attributes.gid, attributes.mode) &&
         file.commit(replace);
}

}  // namespace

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
  return writeWhole(path, bytes, {rootUid(), wheelGid(), mode}, Replace::yes);
}

bool placeNewFile(const char* path, std::string_view bytes, const NewFileAttributes& attributes) {
  return writeWhole(path, bytes, attributes, Replace::no);
}

}  // namespace host
