#include "host/fs/platform_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "host/base/fd.h"
#include "host/fs/files.h"
#include "host/log/log.h"

namespace host {
namespace {

constexpr mode_t kFolderMode = 0755;

enum class Make { no, yes };

bool isCreatable(std::string_view path, CreatableFolders creatable) {
  return std::any_of(creatable.begin(), creatable.end(),
                     [path](const char* c) { return path == c; });
}

// Only root may then change what the new folder's name points at.
bool isSafeParent(const Fd& dir) {
  struct stat st {};
  return ::fstat(dir.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Folders on the way are only walked through: a confined command may not list them.
Fd openChild(const Fd& dir, const std::string& name, int mode = O_PATH) {
  return Fd(::openat(dir.get(), name.c_str(), mode | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Makes `name` in `parent` and opens it; 0 or -errno. One that a racing helper made first is
// opened as it is.
int makeChild(const Fd& parent, const std::string& name, Fd& out) {
  if (::mkdirat(parent.get(), name.c_str(), kFolderMode) != 0) {
    if (errno != EEXIST) return -errno;
    out = openChild(parent, name);
    return out ? 0 : -errno;
  }
  out = openChild(parent, name, O_RDONLY);
  if (!out) return -errno;
  // Neither the umask nor a set-group-id parent decides what the folder becomes.
  if (::fchown(out.get(), 0, 0) != 0 || ::fchmod(out.get(), kFolderMode) != 0) return -errno;
  // The folder's owner and mode, then its name in the parent.
  if (::fsync(out.get()) != 0) return -errno;
  const Fd listed(::openat(parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return listed && ::fsync(listed.get()) == 0 ? 0 : -errno;
}

// The names of an absolute path; none for a relative path or one with "." or "..".
std::optional<std::vector<std::string>> namesOf(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  std::vector<std::string> names;
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    std::string name(path.substr(at, end - at));
    at = end + 1;
    if (name == "." || name == "..") return std::nullopt;
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

// Walks from "/" to `folder` without following links, making what is missing when `make` says
// so; 0 when the folder is (or, without making, could be) there. Where it stops, `stop` (when
// given) names the entry that stopped it: a link or a file on the way, a parent that is not
// root's alone, or a missing folder that may not be made.
int walk(std::string_view folder, CreatableFolders creatable, Make make,
         std::string* stop = nullptr) {
  const std::optional<std::vector<std::string>> names = namesOf(folder);
  const auto stopAt = [stop](const std::string& path, int rc) {
    if (stop != nullptr) *stop = path.empty() ? "/" : path;
    return rc;
  };
  if (!names) return stopAt(std::string(folder), -EINVAL);
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return stopAt("/", -errno);
  std::string path;
  bool missing = false;  // without making: everything from here on is missing
  for (const std::string& name : *names) {
    const std::string parent = path;
    path.append("/").append(name);
    if (!missing) {
      if (Fd child = openChild(dir, name)) {
        dir = std::move(child);
        continue;
      }
      if (errno != ENOENT) return stopAt(path, -errno);
      if (!isSafeParent(dir)) return stopAt(parent, -EPERM);
    }
    if (!isCreatable(path, creatable)) return stopAt(path, -EPERM);
    if (make == Make::no) {
      missing = true;
      continue;
    }
    Fd child;
    if (const int rc = makeChild(dir, name, child); rc != 0) return stopAt(path, rc);
    dir = std::move(child);
  }
  return 0;
}

// `stop` is where the walk to `folder` ended with `rc`.
void logStop(const std::string& folder, const std::string& stop, int rc) {
  const std::string towards = " on the way to " + folder;
  if (rc == -EPERM) {
    logRefusal(stop, "not root's alone, or not a folder that may be made," + towards);
  } else if (rc == -ELOOP) {
    logRefusal(stop, "a symbolic link" + towards);
  } else if (rc == -ENOTDIR) {
    logRefusal(stop, "not a folder" + towards);
  } else {
    logFailure("make " + stop, rc);
  }
}

}  // namespace

int makeFolders(std::span<const std::string> folders, CreatableFolders creatable) {
  for (Make make : {Make::no, Make::yes}) {
    for (const std::string& folder : folders) {
      if (isDirectory(folder.c_str())) continue;
      std::string stop;
      if (const int rc = walk(folder, creatable, make, &stop); rc != 0) {
        logStop(folder, stop, rc);
        return rc;
      }
    }
  }
  return 0;
}

int makeFolder(const std::string& folder, CreatableFolders creatable) {
  return makeFolders({&folder, 1}, creatable);
}

int checkFolderCanBeMade(const std::string& folder, CreatableFolders creatable) {
  return isDirectory(folder.c_str()) ? 0 : walk(folder, creatable, Make::no);
}

std::optional<std::string> whatStopsFolder(const std::string& folder, CreatableFolders creatable) {
  std::string stop;
  if (isDirectory(folder.c_str()) || walk(folder, creatable, Make::no, &stop) == 0) {
    return std::nullopt;
  }
  return stop;
}

}  // namespace host
