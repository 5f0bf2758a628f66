// The helper's way out of a cgroup its caller can reach, taken before it changes anything.
#pragma once

#include <string>

namespace host {

enum class CgroupExit {
  noHierarchy,  // no cgroup2 hierarchy visible: nothing to check
  outOfReach,   // where it runs, only root can act on it
  moved,        // it moved to a cgroup of root's, and runs there now
  stuck,        // it could not move: it must run nothing
};

struct CgroupOutcome {
  CgroupExit exit = CgroupExit::noHierarchy;
  std::string cgroup;  // where it was stuck: the cgroup's folder
};

// Checks the cgroup this process runs in and every one above it; where anyone but root owns one
// or may write a file in one, moves the process into a transient scope of its own in
// system.slice, which systemd makes on request, or else into a cgroup of root's under the
// hierarchy's root ("quon-helper"). Done only once /proc/self/cgroup shows the new place and
// that place is out of reach too.
[[nodiscard]] CgroupOutcome leaveCallersCgroup();

}  // namespace host
