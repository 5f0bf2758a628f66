#include "host/base/fd.h"

#include <unistd.h>

namespace host {

void Fd::reset(int fd) {
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = fd;
}

}  // namespace host
