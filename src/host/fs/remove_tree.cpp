#include "host/fs/remove_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "host/fs/dir_stream.h"
#include "host/fs/files.h"
#include "host/fs/folder_syncs.h"

namespace host {
namespace {

// Open descriptors kept for the folders above the current one; higher folders are closed on
// the way down and opened again through ".." on the way back, after checking that ".." is
// still the folder that was left. This keeps a deep tree within the descriptor limit.
constexpr std::size_t kOpenLevels = 64;
// How often a folder is read again when it is not empty after its walk (entries added
// meanwhile, or a readdir that skipped names while entries were being removed).
constexpr int kMaxScans = 3;

struct Identity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t mount = 0;  // mount id where the kernel gives one, else the device
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identify(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &stx) != 0) return std::nullopt;
  const uint64_t dev = (uint64_t{stx.stx_dev_major} << 32) | stx.stx_dev_minor;
  const uint64_t mount = (stx.stx_mask & STATX_MNT_ID) != 0 ? stx.stx_mnt_id : dev;
  return Identity{dev, stx.stx_ino, mount};
}

Fd openSubdirectory(int dir, const char* name) {
  return Fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
}

struct Frame {
  Fd fd;  // closed for folders far above the current one
  Identity id;
  std::string name;                  // its name in the folder above
  std::vector<std::string> subdirs;  // folders still to walk
  int scans = 0;
  bool changed = false;  // whether an entry of it was removed
};

// Closes the highest folder still open but the current one, for a caller whose descriptor
// limit is below kOpenLevels: it is opened again through ".." on the way back. False when none
// is left to close.
bool releaseAncestor(std::vector<Frame>& stack) {
  for (std::size_t i = 0; i + 1 < stack.size(); ++i) {
    if (stack[i].fd) {
      stack[i].fd.reset();
      return true;
    }
  }
  return false;
}

// What `open` gives, tried again after each folder released while the descriptors run out.
template <class Open>
auto openWithRoom(std::vector<Frame>& stack, Open open) {
  auto opened = open();
  while (!opened && (errno == EMFILE || errno == ENFILE) && releaseAncestor(stack)) {
    opened = open();
  }
  return opened;
}

// Removes every entry of the folder on top of the stack that is not a folder, and notes the
// folders.
void scan(std::vector<Frame>& stack) {
  Frame& frame = stack.back();
  ++frame.scans;
  DirStream dir = openWithRoom(stack, [&] { return openDirStream(frame.fd); });
  if (!dir) return;
  while (const std::optional<DirStream::Entry> entry = dir.next()) {
    const std::string_view name = entry->name;
    if (name == "." || name == "..") continue;
    if (!entry->directory && ::unlinkat(frame.fd.get(), entry->name, 0) == 0) {
      frame.changed = true;
    } else if (entry->directory || errno == EISDIR) {
      frame.subdirs.emplace_back(name);
    }
  }
}

// The descriptor of the folder above the top of the stack, opened again when it was closed.
int parentOf(std::vector<Frame>& stack, int topParent) {
  if (stack.size() < 2) return topParent;
  Frame& parent = stack[stack.size() - 2];
  if (!parent.fd) {
    Fd up = openWithRoom(stack, [&] { return openSubdirectory(stack.back().fd.get(), ".."); });
    const std::optional<Identity> id = up ? identify(up.get()) : std::nullopt;
    if (!id || *id != parent.id) return -1;  // the tree was moved under us: stop
    parent.fd = std::move(up);
  }
  return parent.fd.get();
}

// A folder that stays after the walk (something in it could not go) keeps what was removed
// from it only once it is synced.
void syncWhereChanged(const std::vector<Frame>& stack) {
  for (const Frame& frame : stack) {
    if (frame.changed) syncFolderLater(frame.fd);
  }
}

// Removes the folder `name` of `dir` with everything in it; nothing when it is no folder.
// True when the folder is gone.
bool removeDirectoryAt(const Fd& dir, const std::string& name) {
  Fd top = openSubdirectory(dir.get(), name.c_str());
  const std::optional<Identity> topId = top ? identify(top.get()) : std::nullopt;
  if (!topId) return false;
  std::vector<Frame> stack;
  stack.push_back(Frame{std::move(top), *topId, name, {}, 0});
  scan(stack);

  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (!frame.subdirs.empty()) {
      const std::string sub = std::move(frame.subdirs.back());
      frame.subdirs.pop_back();
      Fd child = openWithRoom(stack, [&] { return openSubdirectory(frame.fd.get(), sub.c_str()); });
      if (!child) {
        // Replaced by a link or a file since the scan: remove that as it is.
        if ((errno == ENOTDIR || errno == ELOOP) &&
            ::unlinkat(frame.fd.get(), sub.c_str(), 0) == 0) {
          frame.changed = true;
        }
        continue;
      }
      const std::optional<Identity> id = identify(child.get());
      if (!id || id->mount != topId->mount) continue;  // another file system: left alone
      if (stack.size() >= kOpenLevels) stack[stack.size() - kOpenLevels].fd.reset();
      stack.push_back(Frame{std::move(child), *id, sub, {}, 0});
      scan(stack);
      continue;
    }
    const int parent = parentOf(stack, dir.get());
    if (parent < 0) {
      syncWhereChanged(stack);
      return false;
    }
    const bool removed = ::unlinkat(parent, frame.name.c_str(), AT_REMOVEDIR) == 0;
    if (!removed && errno == ENOTEMPTY && frame.scans < kMaxScans) {
      scan(stack);
      continue;
    }
    if (!removed && frame.changed) syncFolderLater(frame.fd);
    stack.pop_back();
    if (stack.empty()) return removed;
    stack.back().changed = stack.back().changed || removed;
  }
  return false;
}

bool isEntryName(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

void removeFolderAt(const Fd& dir, const std::string& name) {
  struct stat st {};
  if (!dir || !isEntryName(name)) return;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  const bool removed = S_ISLNK(st.st_mode)   ? ::unlinkat(dir.get(), name.c_str(), 0) == 0
                       : S_ISDIR(st.st_mode) ? removeDirectoryAt(dir, name)
                                             : false;
  if (removed) syncFolderLater(dir);
}

}  // namespace

void removeTreeAt(const Fd& dir, const std::string& name) {
  if (!dir || !isEntryName(name)) return;
  const bool removed = ::unlinkat(dir.get(), name.c_str(), 0) == 0 ||
                       (errno == EISDIR && removeDirectoryAt(dir, name));
  if (removed) syncFolderLater(dir);
}

void removeTree(const char* path) {
  if (std::string_view(path).ends_with('/')) {
    removeFolder(path);
    return;
  }
  const std::optional<PathParts> parts = splitPath(path);
  if (!parts) return;
  removeTreeAt(openDirectory(parts->dir.c_str()), parts->name);
}

void removeFolder(const char* path) {
  const std::optional<PathParts> parts = splitPath(path);
  if (!parts) return;
  removeFolderAt(openDirectory(parts->dir.c_str()), parts->name);
}

}  // namespace host
