// Installation of files staged by an ordinary user, and attribute changes on installed files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "host/fd.h"
#include "host/files.h"

namespace host {

// What an installed file is given as it is put in place.
struct FinalAttributes {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

// What an attribute change sets; an absent owner or group stays as it is.
struct Attributes {
  std::optional<uid_t> owner = std::nullopt;
  std::optional<gid_t> group = std::nullopt;
  mode_t mode = 0;
};

// Opens a directory that files are installed into or changed in. Nothing is opened when the
// path is a symbolic link (a trailing slash is ignored), not a directory, or writable by group
// or others.
[[nodiscard]] Fd openTrustedDirectory(const char* path);

// A file staged by the front-end, opened once: the staged-file test and the move work on
// this one descriptor, so a name swapped in between never gets installed.
class StagedFile {
 public:
  // The staged-file test: the path (links not followed; a FIFO never blocks) names a
  // regular file owned by root or by the real user, with exactly one hard link.
  [[nodiscard]] static std::optional<StagedFile> open(const char* path);

  // Puts a fresh copy of the tested file into `destDir` under the staged file's name, with
  // `attributes`. Replace::no never takes the place of an existing file, however many
  // helpers race. The staged name is removed only once the copy is in place and its folder
  // synced, and only while it still names the tested file. A failure leaves the staged and the installed file as
  // they were. Nothing is reported.
  void moveInto(const char* destDir, Replace replace, const FinalAttributes& attributes) const;

 private:
  StagedFile(Fd dir, Fd file, std::string name, const struct stat& st);
  Fd dir_;
  Fd file_;
  std::string name_;
  dev_t dev_;
  ino_t ino_;
  off_t size_;
};

// StagedFile::open, then moveInto when the test passed.
void installStaged(const char* stagedPath, const char* destDir, Replace replace,
                   const FinalAttributes& attributes);

// Sets owner and group (where given), then the mode, of the regular file at `path`. A
// symbolic link, any other kind of file, a file with more than one hard link and a file in
// an untrusted directory (see openTrustedDirectory) are left alone. Nothing is reported.
void changeAttributes(const char* path, const Attributes& attributes);

}  // namespace host
