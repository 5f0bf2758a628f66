#include "host/system.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "host/fd.h"

namespace host {

void becomeRoot() { (void)!::setuid(0); }

void setIpForwarding(bool on) {
  const Fd fd(::open("/proc/sys/net/ipv4/ip_forward", O_WRONLY | O_CLOEXEC));
  if (fd) (void)!::write(fd.get(), on ? "1" : "0", 1);
}

void sleepSeconds(unsigned seconds) {
  timespec left{static_cast<time_t>(seconds), 0};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

uid_t realUid() { return ::getuid(); }

std::optional<std::string> ownExecutable() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  // A result that fills the buffer may have been cut short.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return std::nullopt;
  return std::string(path, static_cast<std::size_t>(n));
}

}  // namespace host
