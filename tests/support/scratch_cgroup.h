// A cgroup of a test's own in the host's cgroup2 hierarchy: the one thing a test changes on
// the host. It goes, with everything in it, whatever happens; so does the cgroup the helper
// makes for itself ("quon-helper"), when it was not there before.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "sandbox.h"

namespace e2e {

class ScratchCgroup {
 public:
  // "NAME-PID" under the hierarchy's root, owned by `owner`. For anyone but root it is
  // delegated as a desktop's service manager delegates one: the folder and the files that let
  // its owner make and fill cgroups below it are the owner's.
  ScratchCgroup(const std::string& name, uid_t owner);
  ScratchCgroup(const ScratchCgroup&) = delete;
  ScratchCgroup& operator=(const ScratchCgroup&) = delete;
  ~ScratchCgroup();

  // Why there is none here (no cgroup2 mounted, or not writable); empty when there is.
  [[nodiscard]] const std::string& skipReason() const { return skipReason_; }
  [[nodiscard]] const std::string& hierarchy() const { return hierarchy_; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  [[nodiscard]] bool emptied() const;
  std::string hierarchy_;
  std::string path_;
  std::string skipReason_;
  bool helperCgroupExisted_ = true;
};

// The bubblewrap arguments that show the hierarchy inside the sandbox at its own path (where
// the helper can see its cgroup and, unless `readOnly`, leave it), with each of `writable`
// bound writable over it. The folders above the mount are open to everyone, so that a caller
// reaches its cgroup.
[[nodiscard]] RunOptions withCgroupHierarchy(const std::string& hierarchy, bool readOnly,
                                             const std::vector<std::string>& writable);

}  // namespace e2e
