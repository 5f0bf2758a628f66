#include "host/process_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/fd.h"

namespace host {
namespace {

void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // The lowest free descriptor is the closed one and stays open; a descriptor above 2
    // means something else went wrong and is closed again.
    Fd opened(::open("/dev/null", O_RDWR | O_NOCTTY));
    if (opened.get() <= 2) (void)opened.release();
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

}  // namespace host
