#include "host/proc/kernel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "host/base/fd.h"

namespace host {

void setIpForwarding(bool on) {
  const Fd fd(::open(kIpForwardPath, O_WRONLY | O_CLOEXEC));
  if (fd) (void)!::write(fd.get(), on ? "1" : "0", 1);
}

void sleepSeconds(unsigned seconds) {
  timespec left{static_cast<time_t>(seconds), 0};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace host
