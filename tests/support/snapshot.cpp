/*
 * Records folder trees as maps from inside path to entry and compares two such maps. snapshot()
 * walks each root on the host side and hands the paths it keeps to add(), which reads the metadata
 * and, for regular files, hashes the content. diff() takes a snapshot from before a run and one
 * from after, matches them by path and words both sides with describe(). A snapshot holds plain
 * copies, so it stays usable after the files change or vanish.
 */
#include "snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string_view>

namespace e2e {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 4> kSandboxOwn = {"/etc/passwd", "/etc/group",
                                                         "/etc/nsswitch.conf", "/etc/ld.so.cache"};

uint64_t hashFile(const std::string& path) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  // A link put here since the lstat() is refused, and a FIFO would not block the open. Failure
  // gives 0, while an empty file gives the starting value above.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    for (ssize_t i = 0; i < n; ++i)
      h = (h ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
  }
  ::close(fd);
  return h;
}

char typeOf(mode_t m) {
  if (S_ISREG(m)) return 'f';
  if (S_ISDIR(m)) return 'd';
  if (S_ISLNK(m)) return 'l';
  if (S_ISFIFO(m)) return 'p';
  if (S_ISCHR(m)) return 'c';
  if (S_ISBLK(m)) return 'b';
  if (S_ISSOCK(m)) return 's';
  return '?';
}

void add(Snapshot& shot, const std::string& inside, const std::string& hostPath) {
  struct stat st {};
  if (::lstat(hostPath.c_str(), &st) != 0) return;
  Entry e;
  e.type = typeOf(st.st_mode);
  e.uid = st.st_uid;
  e.gid = st.st_gid;
  // Drops the type bits but keeps set-user-id, set-group-id and sticky beside the permissions:
  // 0104755 becomes 04755.
  e.mode = st.st_mode & 07777;
  e.ino = st.st_ino;
  e.nlink = st.st_nlink;
  if (e.type == 'f') {
    e.size = static_cast<uint64_t>(st.st_size);
    e.hash = hashFile(hostPath);
  } else if (e.type == 'l') {
    std::error_code ec;
    e.target = fs::read_symlink(hostPath, ec).string();
  }
  if (e.type == 'd') e.nlink = 0;  // changes with every subfolder; not a change of its own
  shot[inside] = e;
}

}  // namespace

std::string accountName(unsigned id, bool group) {
  switch (id) {
    case 0:
      return "root";
    case 10:
      return group ? "wheel" : "10";
    case kUser:
      return "alice";
    case kOtherUser:
      return "mallory";
    default:
      return std::to_string(id);
  }
}

Snapshot snapshot(const Sandbox& box, std::initializer_list<const char*> roots) {
  Snapshot shot;
  for (const char* root : roots) {
    const std::string hostRoot = box.host(root);
    add(shot, root, hostRoot);
    std::error_code ec;
    fs::recursive_directory_iterator it(hostRoot, fs::directory_options::none, ec), end;
    // A missing root sets ec and yields no entries. Links to folders are recorded but not entered.
    for (; !ec && it != end; it.increment(ec)) {
      // With /etc at /box/etc, the host path /box/etc/hosts leaves /hosts, which gives /etc/hosts.
      const std::string rel = it->path().string().substr(hostRoot.size());
      const std::string inside = std::string(root) + rel;
      if (std::find(kSandboxOwn.begin(), kSandboxOwn.end(), inside) != kSandboxOwn.end()) continue;
      add(shot, inside, it->path().string());
    }
  }
  return shot;
}

std::vector<Change> diff(const Snapshot& before, const Snapshot& after) {
  std::vector<Change> changes;
  for (const auto& [path, e] : before) {
    const auto it = after.find(path);
    if (it == after.end()) {
      changes.push_back({path, describe(e), "", e, std::nullopt});
    } else if (!(it->second == e)) {
      // Equality covers inode, link count and hash, which describe() omits, so a file rewritten
      // with the same size is reported with identical texts; the two entries hold the difference.
      changes.push_back({path, describe(e), describe(it->second), e, it->second});
    }
  }
  for (const auto& [path, e] : after) {
    if (before.count(path) == 0) changes.push_back({path, "", describe(e), std::nullopt, e});
  }
  // Added paths were appended after the removed and changed ones; sorting merges the two runs.
  std::sort(changes.begin(), changes.end(),
            [](const Change& a, const Change& b) { return a.path < b.path; });
  return changes;
}

std::string describe(const Entry& e, bool names) {
  char mode[8];
  (void)std::snprintf(mode, sizeof mode, "%04o", e.mode);
  const std::string owner = (names ? accountName(e.uid, false) : std::to_string(e.uid)) + ":" +
                            (names ? accountName(e.gid, true) : std::to_string(e.gid)) + " " + mode;
  switch (e.type) {
    case 'f':
      return "file " + owner + " " + std::to_string(e.size) + " bytes";
    case 'd':
      return "directory " + owner;
    case 'l':
      return "link -> " + e.target;
    case 'p':
      return "fifo " + owner;
    default:
      return std::string("special '") + e.type + "' " + owner;
  }
}

}  // namespace e2e
