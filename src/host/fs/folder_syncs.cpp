#include "host/fs/folder_syncs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace host {
namespace {

DeferredFolderSyncs* current = nullptr;

}  // namespace

DeferredFolderSyncs::DeferredFolderSyncs() {
  if (current == nullptr) current = this;
}

DeferredFolderSyncs::~DeferredFolderSyncs() {
  (void)flush();
  if (current == this) current = nullptr;
}

void DeferredFolderSyncs::note(const Fd& dir) {
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0) return;
  const bool known = std::any_of(folders_.begin(), folders_.end(), [&st](const Noted& n) {
    return n.dev == st.st_dev && n.ino == st.st_ino;
  });
  if (known) return;
  // A descriptor of its own: the caller's is closed long before the flush.
  Fd own(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 3));
  if (!own) {
    (void)::fsync(dir.get());
    return;
  }
  folders_.push_back({st.st_dev, st.st_ino, std::move(own)});
}

bool DeferredFolderSyncs::flush() {
  bool ok = true;
  for (const Noted& n : folders_) {
    struct stat st {};
    if (::fstat(n.dir.get(), &st) == 0 && st.st_nlink == 0) continue;
    ok = ::fsync(n.dir.get()) == 0 && ok;
  }
  folders_.clear();
  return ok;
}

void syncFolderLater(const Fd& dir) {
  if (current != nullptr) {
    current->note(dir);
  } else if (dir) {
    (void)::fsync(dir.get());
  }
}

void flushFolderSyncs() {
  if (current != nullptr) (void)current->flush();
}

}  // namespace host
