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
#include "host/log/log.h"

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
  bool kept = false;     // whether an entry of it stays, and was noted
};

// The first entry a removal left behind, and why: one log line for the whole removal, however
// much of the tree stayed.
class Leftover {
 public:
  explicit Leftover(std::string top) : top_(std::move(top)) {}
  Leftover(const Leftover&) = delete;
  Leftover& operator=(const Leftover&) = delete;
  ~Leftover() {
    if (path_.empty()) return;
    const std::string where = path_ == top_ ? path_ : path_ + ", left in " + top_;
    if (error_ != 0) {
      logFailure("remove " + where, error_);
    } else {
      logRefusal(where, reason_);
    }
  }

  // An entry of the folder on top of the stack (or the folder itself, for an empty `name`)
  // stays, failing with `error`, or refused for `reason`.
  void failed(std::vector<Frame>& stack, std::string_view name, int error) {
    note(stack, name, error, {});
  }
  void refused(std::vector<Frame>& stack, std::string_view name, std::string_view reason) {
    note(stack, name, 0, reason);
  }

 private:
  void note(std::vector<Frame>& stack, std::string_view name, int error, std::string_view why) {
    if (!stack.empty() && !name.empty()) stack.back().kept = true;
    if (!path_.empty()) return;
    path_ = top_;
    for (std::size_t i = 1; i < stack.size(); ++i) path_ += "/" + stack[i].name;
    if (!name.empty()) path_ += "/" + std::string(name);
    error_ = error;
    reason_ = why;
  }

  std::string top_;
  std::string path_;  // empty while nothing stayed
  int error_ = 0;
  std::string reason_;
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
void scan(std::vector<Frame>& stack, Leftover& left) {
  Frame& frame = stack.back();
  ++frame.scans;
  DirStream dir = openWithRoom(stack, [&] { return openDirStream(frame.fd); });
  if (!dir) return left.failed(stack, "", errno);
  while (const std::optional<DirStream::Entry> entry = dir.next()) {
    const std::string_view name = entry->name;
    if (name == "." || name == "..") continue;
    if (!entry->directory && ::unlinkat(frame.fd.get(), entry->name, 0) == 0) {
      frame.changed = true;
    } else if (entry->directory || errno == EISDIR) {
      frame.subdirs.emplace_back(name);
    } else if (errno != ENOENT) {
      left.failed(stack, name, errno);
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
// True when the folder is gone. `path` names it in the log.
bool removeDirectoryAt(const Fd& dir, const std::string& name, const std::string& path) {
  Leftover left(path);
  std::vector<Frame> stack;
  Fd top = openSubdirectory(dir.get(), name.c_str());
  const std::optional<Identity> topId = top ? identify(top.get()) : std::nullopt;
  if (const int error = errno; !topId) {
    if (error != ENOENT && error != ENOTDIR && error != ELOOP) left.failed(stack, "", error);
    return false;
  }
  stack.push_back(Frame{std::move(top), *topId, name, {}, 0});
  scan(stack, left);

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
        } else if (errno != ENOENT) {
          left.failed(stack, sub, errno);
        }
        continue;
      }
      const std::optional<Identity> id = identify(child.get());
      if (!id) {
        left.failed(stack, sub, errno);
        continue;
      }
      if (id->mount != topId->mount) {
        left.refused(stack, sub, "another file system is mounted there, and stays");
        continue;
      }
      if (stack.size() >= kOpenLevels) stack[stack.size() - kOpenLevels].fd.reset();
      stack.push_back(Frame{std::move(child), *id, sub, {}, 0});
      scan(stack, left);
      continue;
    }
    const int parent = parentOf(stack, dir.get());
    if (parent < 0) {
      left.refused(stack, "", "moved while it was being removed, and left");
      syncWhereChanged(stack);
      return false;
    }
    const bool removed = ::unlinkat(parent, frame.name.c_str(), AT_REMOVEDIR) == 0;
    if (!removed && errno == ENOTEMPTY && frame.scans < kMaxScans) {
      scan(stack, left);
      continue;
    }
    // A folder that is not empty because something in it stays was noted with that entry.
    if (!removed && !(errno == ENOTEMPTY && frame.kept)) left.failed(stack, "", errno);
    if (!removed && frame.changed) syncFolderLater(frame.fd);
    stack.pop_back();
    if (stack.empty()) return removed;
    stack.back().changed = stack.back().changed || removed;
    stack.back().kept = stack.back().kept || !removed;
  }
  return false;
}

bool isEntryName(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

std::string pathIn(std::string_view dirPath, const std::string& name) {
  return std::string(dirPath) + (dirPath.ends_with('/') ? "" : "/") + name;
}

void removeFolderAt(const Fd& dir, std::string_view dirPath, const std::string& name) {
  struct stat st {};
  if (!dir || !isEntryName(name)) return;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  const std::string path = pathIn(dirPath, name);
  bool removed = false;
  if (S_ISLNK(st.st_mode)) {
    removed = ::unlinkat(dir.get(), name.c_str(), 0) == 0;
    const int error = errno;
    if (!removed) logFailure("remove " + path, error);
  } else if (S_ISDIR(st.st_mode)) {
    removed = removeDirectoryAt(dir, name, path);
  } else {
    logRefusal(path, "not a folder, and left");
  }
  if (removed) syncFolderLater(dir);
}

// Removes the entry `name` of `dir`, whatever it is; `dirPath` names `dir` in the log.
void removeTreeAt(const Fd& dir, std::string_view dirPath, const std::string& name) {
  if (!dir || !isEntryName(name)) return;
  bool removed = ::unlinkat(dir.get(), name.c_str(), 0) == 0;
  const int error = errno;
  if (!removed && error == EISDIR) {
    removed = removeDirectoryAt(dir, name, pathIn(dirPath, name));
  } else if (!removed && error != ENOENT) {
    logFailure("remove " + pathIn(dirPath, name), error);
  }
  if (removed) syncFolderLater(dir);
}

}  // namespace

void removeTree(const char* path) {
  if (std::string_view(path).ends_with('/')) {
    removeFolder(path);
    return;
  }
  const std::optional<PathParts> parts = splitPath(path);
  if (!parts) return;
  removeTreeAt(openDirectory(parts->dir.c_str()), parts->dir, parts->name);
}

void removeFolder(const char* path) {
  const std::optional<PathParts> parts = splitPath(path);
  if (!parts) return;
  removeFolderAt(openDirectory(parts->dir.c_str()), parts->dir, parts->name);
}

void emptyFolder(const char* path) {
  const Fd folder = openDirectoryNoFollow(path);
  if (const int error = errno; !folder) {
    const std::string_view why = whyNotAFolder(path, error);
    if (!why.empty()) logRefusal(path, std::string(why) + ", so nothing in it was removed");
    if (why.empty() && error != ENOENT) logFailure("open " + std::string(path), error);
    return;
  }
  const std::optional<std::vector<std::string>> entries = listDirectory(folder);
  if (const int error = errno; !entries) return logFailure("list " + std::string(path), error);
  for (const std::string& name : *entries) removeTreeAt(folder, path, name);
}

}  // namespace host
