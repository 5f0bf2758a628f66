#include "host/fs/attributes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "host/base/fd.h"
#include "host/fs/files.h"
#include "host/fs/untrusted_file.h"
#include "host/log/log.h"

namespace host {

void changeAttributes(const char* path, const AttributeChange& change) {
  const std::optional<PathParts> parts = splitPath(path);
  if (!parts) return;
  const Fd dir = openTrustedDirectory(parts->dir.c_str());
  if (!dir) return;
  FileStatus status;
  Fd file;
  if (const int rc = openUntrustedAt(dir, parts->name.c_str(), file, status); rc != 0) {
    if (rc == -ELOOP) logRefusal(path, "a symbolic link");
    return;
  }
  if (!isLoneRegularFile(status)) return logRefusal(path, "not a regular file of one hard link");
  const bool ownerChanges = (change.owner && *change.owner != status.owner) ||
                            (change.group && *change.group != status.group);
  if (!ownerChanges && status.mode == change.mode) return;
  if (ownerChanges) {
    const uid_t uid = change.owner.value_or(static_cast<uid_t>(-1));
    const gid_t gid = change.group.value_or(static_cast<gid_t>(-1));
    // Opened to everyone only once the owner is the one asked for.
    if (::fchown(file.get(), uid, gid) != 0) return logFailure(std::string("chown ") + path, errno);
  }
  if (::fchmod(file.get(), change.mode) != 0)
    return logFailure(std::string("chmod ") + path, errno);
  // The change must outlive a power cut too: a "hide" that comes back as "show" would leave
  // the user list readable by everyone.
  (void)::fsync(file.get());
}

}  // namespace host
