// Installation of files staged by an ordinary user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/base/fd.h"
#include "host/base/system_types.h"
#include "host/fs/atomic_file.h"
#include "host/fs/attributes.h"
#include "host/fs/file_status.h"
#include "host/fs/install_lock.h"

namespace host {

// The largest file a user may stage; a larger one is refused before anything is copied.
inline constexpr std::uint64_t kMaxStagedBytes = std::uint64_t{16} << 20;

// A file staged by the front-end, opened once: the staged-file test and the move work on
// this one descriptor, so a name swapped in between never gets installed.
class StagedFile {
 public:
  // The staged-file test: the path (links not followed; a FIFO never blocks) names a
  // regular file of at most kMaxStagedBytes with exactly one hard link, owned by the caller,
  // or owned by root and readable by others.
  [[nodiscard]] static std::optional<StagedFile> open(const char* path);

  // Puts a fresh copy of the tested file into the trusted folder `destDir` under the staged
  // file's name, with `attributes`, once the temporaries that killed helpers left there are
  // removed, and only when the folder's file system has the file's size free for ordinary
  // users. Nothing is done without the install lock held: under it no other helper's copy
  // takes the room that was counted. Replace::no never takes the place of an existing file,
  // however many helpers race. The staged name is removed only once the copy is in place and its
  // folder synced, and only while it still names the tested file. A failure leaves the staged
  // and the installed file as they were.
  void moveInto(const char* destDir, Replace replace, const NewFileAttributes& attributes,
                const InstallLock& lock) const;

  // The permission bits the staged file had when it was tested.
  [[nodiscard]] Mode stagedMode() const { return mode_; }

 private:
  StagedFile(Fd dir, Fd file, std::string name, const FileStatus& status);
  Fd dir_;
  Fd file_;
  std::string name_;
  DeviceNumber dev_;
  InodeNumber ino_;
  Mode mode_;
  std::uint64_t size_;
};

}  // namespace host
