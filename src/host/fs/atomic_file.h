// New files that take their name whole: written under a temporary name in their directory and
// only then renamed or linked to their name, so that a reader finds the old file or the new
// one, never a part.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/base/fd.h"
#include "host/base/system_types.h"
#include "host/fs/attributes.h"

namespace host {

enum class Replace { no, yes };
// When the folder of a committed file is synced: before commit() returns, or once for the
// whole command (see syncFolderLater).
enum class FolderSync { now, later };

// A new file that takes the place of `name` in a directory only when committed. It is written
// under a fresh random name that never ends in ".plist"; until commit() succeeds the target
// stays as it was, and the destructor removes a temporary that was not committed. The
// temporary is locked (flock) for its whole life, so that no other helper takes it for one
// left behind by a helper that was killed.
class AtomicFile {
 public:
  AtomicFile(Fd dir, std::string name);
  AtomicFile(AtomicFile&&) = default;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  [[nodiscard]] bool valid() const { return file_.valid(); }
  [[nodiscard]] int fd() const { return file_.get(); }
  // The folder, and the temporary's name in it until the file is committed (else empty).
  [[nodiscard]] const Fd& dir() const { return dir_; }
  [[nodiscard]] const std::string& temporaryName() const { return tempName_; }
  [[nodiscard]] bool write(std::string_view bytes);
  // Final owner and mode, then fsync: the content is on disk before the name points at it.
  [[nodiscard]] bool finish(Uid uid, Gid gid, Mode mode);
  // Puts the file at its name (replacing, or only when nothing is there) and makes the
  // directory entry durable, now or later. With FolderSync::now, false also when the file is
  // in place but the directory could not be synced: the change may not survive a power cut,
  // so what it replaces in the caller's eyes (a staged file) must stay.
  [[nodiscard]] bool commit(Replace replace, FolderSync sync = FolderSync::now);

 private:
  Fd dir_;
  Fd file_;
  std::string name_;
  std::string tempName_;
};

// Opens the trusted folder at `path` (see openTrustedDirectory) to put new files into, and
// removes the temporaries that killed helpers left there: names of the temporaries' own
// pattern, regular, root's, one link, and not locked by a helper that still writes them.
[[nodiscard]] Fd openFolderForNewFiles(const char* path);

// Whether `name` is of the temporaries' own pattern.
[[nodiscard]] bool isTemporaryName(std::string_view name);

// The names of the temporaries that openFolderForNewFiles would remove from the folder at
// `path` (a link there is not followed), found without removing or changing anything.
[[nodiscard]] std::vector<std::string> temporariesLeftBehind(const char* path);

// Writes `bytes` as the whole new content of `path`: owner root, group wheel, `mode`. Either
// the old or the new file is at the path at every moment, and a failure leaves the old one.
// The folder is synced later (syncFolderLater), once for all the files a command rewrites
// there. Both writers write only into a trusted folder (see openTrustedDirectory).
[[nodiscard]] bool writeFileAtomically(const char* path, std::string_view bytes, Mode mode);
// The same with the owner, group and mode given.
[[nodiscard]] bool writeFileAtomically(const char* path, std::string_view bytes,
                                       const NewFileAttributes& attributes);

// Writes `bytes` as a whole new file at `path` only where nothing is yet: when several
// processes race, the first one's file stays and the others' are thrown away. The folder is
// synced before it returns.
[[nodiscard]] bool placeNewFile(const char* path, std::string_view bytes,
                                const NewFileAttributes& attributes);

}  // namespace host
