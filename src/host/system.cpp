/*
 * Wraps a few Linux process and kernel calls; setting calls drop their errors, while ownExecutable
 * returns an empty optional.
 */
#include "host/system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "host/fd.h"

namespace host {

void becomeRoot() { (void)!::setuid(0); }

void setIpForwarding(bool on) {
  const Fd fd(::open("/proc/sys/net/ipv4/ip_forward", O_WRONLY | O_CLOEXEC));
  if (fd) (void)!::write(fd.get(), on ? "1" : "0", 1);
}

void sleepSeconds(unsigned seconds) {
  timespec left{static_cast<time_t>(seconds), 0};
  // nanosleep stores the unslept time back into `left`, so each retry sleeps only the remainder.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

uid_t realUid() { return ::getuid(); }

std::optional<std::string> ownExecutable() {
  // readlink does not say when it truncated: grow until the answer fits.
  for (std::size_t size = 256; size <= 65536; size *= 2) {
    std::vector<char> buffer(size);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    // A completely filled buffer may hide a truncated path, so it counts as too small.
    if (static_cast<std::size_t>(n) < buffer.size())
      return std::string(buffer.data(), static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

}  // namespace host
