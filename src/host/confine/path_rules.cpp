#include "host/confine/path_rules.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "host/base/fd.h"

namespace host {
namespace {

// Listing a folder, and opening it to sync it after its entries changed.
constexpr FsAccess kFolderChanges = kFsReadDir;
// A new file is written once it is made, and a temporary that is not renamed or linked in is
// removed: those rights go with the right to make.
constexpr FsAccess kMakeFile =
    kFsMakeReg | kFsWriteFile | kFsTruncate | kFsRemoveFile | kFolderChanges;
constexpr FsAccess kMakeFolder = kFsMakeDir | kFolderChanges;
constexpr FsAccess kRemove = kFsRemoveFile | kFsRemoveDir | kFolderChanges;
constexpr FsAccess kRewrite = kFsWriteFile | kFsTruncate;

// What a path names: "X/" the folder X itself gets the rule; "X/y" its folder X does.
struct Target {
  std::string folder;
  bool below;  // everything below the folder, not one entry in it
};

Target targetOf(std::string_view path) {
  if (path.ends_with('/')) {
    path.remove_suffix(1);
    return {std::string(path.empty() ? "/" : path), true};
  }
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return {"/", false};
  return {std::string(path.substr(0, slash)), false};
}

// The folder at `path`, or the nearest one above it that is there.
Fd openNearestFolder(std::string path) {
  for (;;) {
    Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || path.size() <= 1) return Fd();
    path.resize(slash == 0 ? 1 : slash);
  }
}

class Rules {
 public:
  Rules(LandlockRuleset& ruleset, const std::string& root) : ruleset_(ruleset), root_(root) {}

  void onFolder(std::string_view path, FsAccess access) {
    const Target t = targetOf(path);
    note(ruleset_.allow(openNearestFolder(root_ + t.folder), access));
  }

  // A file, through a link where there is one, with the right to open its folder (its
  // attributes are changed through descriptors of both); a folder named "X/" with what is below
  // it. What is not there yet (the command makes it) is reached from the nearest folder above.
  void onEntry(std::string_view path, FsAccess fileAccess, FsAccess folderAccess) {
    if (path.ends_with('/')) {
      onFolder(path, fileAccess | folderAccess);
      return;
    }
    const std::string full = root_ + std::string(path);
    const Fd fd(::open(full.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      onFolder(path, fileAccess | folderAccess);
      return;
    }
    note(ruleset_.allow(fd, S_ISDIR(st.st_mode) ? folderAccess : fileAccess));
    onFolder(path, kFolderChanges);
  }

  [[nodiscard]] int result() const { return error_; }

 private:
  void note(int rc) {
    if (rc != 0 && error_ == 0) error_ = rc;
  }
  LandlockRuleset& ruleset_;
  const std::string& root_;
  int error_ = 0;
};

// Whether a created entry is a folder: another entry is created below it.
bool madeAsFolder(std::string_view path, std::span<const char* const> creates) {
  for (const std::string_view other : creates) {
    if (other.size() > path.size() && other.starts_with(path) && other[path.size()] == '/') {
      return true;
    }
  }
  return false;
}

}  // namespace

int addPathRules(LandlockRuleset& ruleset, const PathRights& rights, const std::string& root) {
  Rules rules(ruleset, root);
  for (const char* p : rights.reads) rules.onEntry(p, kFsReadFile, kFsReadFile | kFsReadDir);
  for (const char* p : rights.writes) {
    rules.onEntry(p, kRewrite | kFsReadFile, kRewrite | kFsReadFile | kFsReadDir);
  }
  for (const char* p : rights.creates) {
    struct stat st {};
    const std::string full = root + p;
    const bool there = ::lstat(full.c_str(), &st) == 0;
    // A folder already there needs no right to be made; a file there is made anew (replaced).
    if (madeAsFolder(p, rights.creates)) {
      if (!there) rules.onFolder(p, kMakeFolder);
    } else if (!there) {
      rules.onFolder(p, kMakeFile | kMakeFolder);
    } else if (!S_ISDIR(st.st_mode) || std::string_view(p).ends_with('/')) {
      rules.onFolder(p, kMakeFile);
    }
  }
  for (const char* p : rights.removes) {
    // A folder the row removes with what is below it goes from its parent as a folder; any
    // other entry as a file; what is below "X/", whatever it is.
    const std::string_view path = p;
    if (path.ends_with('/')) {
      rules.onFolder(path, kRemove);
    } else {
      const bool folder =
          std::any_of(rights.removes.begin(), rights.removes.end(), [&](std::string_view other) {
            return other.size() == path.size() + 1 && other.starts_with(path) &&
                   other.back() == '/';
          });
      rules.onFolder(path, (folder ? kFsRemoveDir : kFsRemoveFile) | kFolderChanges);
    }
  }
  return rules.result();
}

}  // namespace host
