// A record of every path under some folders of a sandbox (type, owner, mode, content), to
// tell exactly what a run changed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sandbox.h"

namespace e2e {

struct Entry {
  char type = '?';  // 'f' file, 'd' directory, 'l' link, 'p' FIFO, 'c'/'b' devices, 's' socket
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  uint64_t size = 0;
  uint64_t ino = 0;
  uint64_t nlink = 0;
  uint64_t hash = 0;   // of a file's content
  std::string target;  // of a link
  bool operator==(const Entry&) const = default;
};

using Snapshot = std::map<std::string, Entry>;  // path inside the sandbox -> entry

// Everything under the folders (inside paths); the sandbox's own accounts and stand-ins are
// left out.
Snapshot snapshot(const Sandbox& box, std::initializer_list<const char*> roots = {
                                          "/Library", "/etc", "/tmp", "/var", "/System"});

struct Change {
  std::string path;
  std::string before;  // describe() of the old entry, or "" when it was not there
  std::string after;   // ... of the new one
  std::optional<Entry> was, now;
};
std::vector<Change> diff(const Snapshot& before, const Snapshot& after);

// "file 0:10 0600 42 bytes", "directory 0:0 0755", "link -> /elsewhere"; owners as names
// of the sandbox's accounts with `names`.
std::string describe(const Entry& e, bool names = false);
// The sandbox's name for a uid or gid.
std::string accountName(unsigned id, bool group);

}  // namespace e2e
