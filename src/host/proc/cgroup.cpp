#include "host/proc/cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "host/base/unique.h"

namespace host {
namespace {

constexpr std::size_t kMaxProcText = std::size_t{1} << 20;

std::optional<std::string> readProcText(const char* path) {
  const Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  std::string text;
  std::array<char, 8192> buffer;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > kMaxProcText) return std::nullopt;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// mountinfo writes space, tab, newline and backslash in a path as "\ooo".
std::string unescapeMountPath(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        out +=
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The space-separated fields of one line.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = line.find(' ');
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  return fields;
}

template <class Visit>
void eachLine(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (!visit(text.substr(0, end))) return;
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

bool isRootsAlone(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

// Whether one cgroup folder is root's and each of its files root's alone to write.
bool folderOutOfReach(const Fd& folder) {
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0 || st.st_uid != 0) return false;
  const int listFd = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 3);
  if (listFd < 0) return false;
  const Unique<DIR, ::closedir> list(::fdopendir(listFd));
  if (!list) {
    ::close(listFd);
    return false;
  }
  while (const dirent* entry = ::readdir(list.get())) {
    // Child cgroups are folders of their own: what a child allows reaches only the child.
    if (entry->d_type == DT_DIR) continue;
    struct stat file {};
    if (::fstatat(folder.get(), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(file.st_mode) && !isRootsAlone(file)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> unifiedPathIn(std::string_view procCgroup) {
  std::optional<std::string> path;
  eachLine(procCgroup, [&](std::string_view line) {
    if (!line.starts_with("0::")) return true;
    path = std::string(line.substr(3));
    return false;
  });
  if (path && !path->starts_with('/')) return std::nullopt;
  return path;
}

std::optional<std::string> unifiedMountIn(std::string_view mountinfo) {
  std::optional<std::string> mount;
  eachLine(mountinfo, [&](std::string_view line) {
    const std::vector<std::string_view> f = fieldsOf(line);
    // id parent dev root mount-point options [optional fields] - type source super-options
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 1 < f.size() && f[dash + 1] == "cgroup2" && f[3] == "/") {
      mount = unescapeMountPath(f[4]);
      return false;
    }
    return true;
  });
  return mount;
}

std::optional<CgroupPlace> currentCgroup() {
  const std::optional<std::string> cgroups = readProcText("/proc/self/cgroup");
  std::optional<std::string> path = cgroups ? unifiedPathIn(*cgroups) : std::nullopt;
  if (!path) return std::nullopt;
  const std::optional<std::string> mounts = readProcText("/proc/self/mountinfo");
  std::optional<std::string> mount = mounts ? unifiedMountIn(*mounts) : std::nullopt;
  if (!mount) return std::nullopt;
  return CgroupPlace{std::move(*mount), std::move(*path)};
}

bool isOutOfCallersReach(const Fd& root, std::string_view path) {
  if (!root || !path.starts_with('/')) return false;
  // From the hierarchy's root down to the cgroup itself, each folder opened below the last.
  Fd folder(::fcntl(root.get(), F_DUPFD_CLOEXEC, 3));
  for (;;) {
    if (!folder || !folderOutOfReach(folder)) return false;
    while (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) return true;
    const std::size_t end = path.find('/');
    const std::string name(path.substr(0, end));
    path.remove_prefix(end == std::string_view::npos ? path.size() : end);
    if (name == "." || name == "..") return false;
    folder =
        Fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
}

}  // namespace host
