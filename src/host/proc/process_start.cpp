#include "host/proc/process_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/base/fd.h"
#include "host/log/log.h"
#include "host/proc/cgroup_exit.h"
#include "host/proc/identity.h"

namespace host {
namespace {

// How the start left the caller's cgroup, for the log that starts afterwards.
CgroupOutcome cgroupLeft;

void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // The lowest free descriptor is the closed one and stays open; a descriptor above 2
    // means something else went wrong and is closed again.
    Fd opened(::open("/dev/null", O_RDWR | O_NOCTTY));
    if (opened.get() <= 2) (void)opened.release();
  }
}

// The caller's hard limit is the caller's to set: where the kernel will not raise it (root
// lacks CAP_SYS_RESOURCE on some machines), the soft limit goes up to the hard one. A write
// past the file-size limit then fails with EFBIG, which the writers handle; past the hard CPU
// limit the kernel ends the helper, as a crash would.
void raiseLimit(int resource) {
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(resource, &unlimited) == 0) return;
  rlimit current{};
  if (::getrlimit(resource, &current) != 0) return;
  current.rlim_cur = current.rlim_max;
  (void)::setrlimit(resource, &current);
}

}  // namespace

bool prepareProcess() {
  openStandardDescriptors();
  ::umask(022);
  (void)::signal(SIGPIPE, SIG_IGN);
  (void)::signal(SIGXFSZ, SIG_IGN);
  (void)::signal(SIGXCPU, SIG_IGN);
  raiseLimit(RLIMIT_FSIZE);
  raiseLimit(RLIMIT_CPU);
  // The terminal sends these to its whole foreground group without a check of ids, and a
  // stopped helper would hold what it holds (the keychain's lock) for as long as the caller
  // likes. The helper never reads from or writes to a terminal.
  for (const int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) (void)::signal(sig, SIG_IGN);
  // An ignored SIGCHLD makes the kernel reap children on its own, and the exit status of the
  // enrolment tool, which decides the result of "directory", would be lost.
  (void)::signal(SIGCHLD, SIG_DFL);
  recordCaller();
  cgroupLeft = leaveCallersCgroup();
  const bool mayRun = cgroupLeft.exit != CgroupExit::stuck;
  becomeWhollyRoot();
  const rlimit noCore{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &noCore);
  // After the identity change, which resets the flag to the system's setting.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  return mayRun;
}

void logProcessStart() {
  if (const int error = becomeRootError(); error != 0) logFailure("become root", error);
  if (cgroupLeft.exit == CgroupExit::stuck) {
    logRefusal(cgroupLeft.cgroup, "cannot leave the caller's cgroup: nothing runs");
  }
}

}  // namespace host
