// Where the helper runs in the unified cgroup hierarchy, and whether anyone but root can reach
// it there. A cgroup delegated to a user (a desktop session's app scopes) lets that user freeze,
// kill, starve or cap every process in it, whatever its uid: a helper left there could be held
// with the keychain's lock, or ended half-way, at a moment the caller picks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/base/fd.h"

namespace host {

// The process's cgroup in the unified hierarchy: the hierarchy's mount (whole, from its root)
// and the path below it ("/" for the root).
struct CgroupPlace {
  std::string mountPoint;
  std::string path;
};

// Where this process is, from /proc/self/cgroup and /proc/self/mountinfo; none when no cgroup2
// hierarchy is mounted where the process can see it.
[[nodiscard]] std::optional<CgroupPlace> currentCgroup();

// Whether the cgroup at `path` below the hierarchy `root`, and every cgroup above it, is owned
// by root and holds no file that anyone but root may write. Anything that cannot be looked at
// counts as within reach.
[[nodiscard]] bool isOutOfCallersReach(const Fd& root, std::string_view path);

// The cgroup path of the "0::" line of a /proc/PID/cgroup text; none without one.
[[nodiscard]] std::optional<std::string> unifiedPathIn(std::string_view procCgroup);
// The mount point of the first cgroup2 mount of a /proc/PID/mountinfo text that shows the
// hierarchy from its root; none without one.
[[nodiscard]] std::optional<std::string> unifiedMountIn(std::string_view mountinfo);

}  // namespace host
