// quon-bench-server-floor: the least "startServer" with both services can cost, the floor it is
// measured against. For each of the two launch-daemon lists in turn it writes the list's own
// bytes back atomically and durably (a new file beside it, synced, renamed over it, the folder
// synced), pauses one second, and starts launchctl "load" without waiting for it, as the helper
// does; it parses nothing and confines nothing.
//
//   quon-bench-server-floor
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

extern char** environ;

namespace {

constexpr const char* kFolder = "/Library/LaunchDaemons";
constexpr const char* kLists[] = {"/Library/LaunchDaemons/com.brindlex.ppp.l2tp.plist",
                                  "/Library/LaunchDaemons/com.brindlex.ppp.pptp.plist"};
constexpr const char* kLaunchctl = "/bin/launchctl";

bool readAll(const char* path, std::string& out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return n == 0;
}

bool writeDurably(const char* path, const std::string& bytes) {
  const std::string temporary = std::string(kFolder) + "/.floor.tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
            ::fchown(fd, 0, 0) == 0 && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok && ::rename(temporary.c_str(), path) == 0;
  if (!ok) (void)::unlink(temporary.c_str());
  const int dir = ::open(kFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = dir >= 0 && ::fsync(dir) == 0 && ok;
  if (dir >= 0) ::close(dir);
  return ok;
}

bool startLoad(const char* list) {
  char* const argv[] = {const_cast<char*>(kLaunchctl), const_cast<char*>("load"),
                        const_cast<char*>("-w"), const_cast<char*>(list), nullptr};
  pid_t pid = 0;
  return ::posix_spawn(&pid, kLaunchctl, nullptr, nullptr, argv, environ) == 0;
}

}  // namespace

int main() {
  for (const char* list : kLists) {
    std::string bytes;
    if (!readAll(list, bytes) || !writeDurably(list, bytes)) {
      (void)std::fprintf(stderr, "%s: cannot rewrite\n", list);
      return 1;
    }
    const timespec second{1, 0};
    (void)::nanosleep(&second, nullptr);
    if (!startLoad(list)) return 1;
  }
  return 0;
}
