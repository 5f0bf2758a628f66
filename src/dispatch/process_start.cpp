#include "dispatch/process_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dispatch {
namespace {

void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // The lowest free descriptor is the closed one; a descriptor above 2 means something
    // else went wrong and is closed again.
    const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (opened > 2) (void)::close(opened);
  }
}

}  // namespace

void prepareProcess() {
  openStandardDescriptors();
  ::umask(022);
  const rlimit noCore{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &noCore);
  (void)::signal(SIGPIPE, SIG_IGN);
  // An ignored SIGCHLD makes the kernel reap children on its own, and the exit status of the
  // enrolment tool, which decides the result of "directory", would be lost.
  (void)::signal(SIGCHLD, SIG_DFL);
}

}  // namespace dispatch
