// "quon-deny-call CALL ERROR PROGRAM ARGS...": runs PROGRAM under a seccomp filter that makes the
// system call CALL fail with ERROR (EPERM, EINVAL or ENOSYS), as a container runtime's policy
// may. For "seccomp", prctl(PR_SET_SECCOMP) fails too, so that no filter can be loaded at all.
// The filter is in force before PROGRAM starts, and checked first: a call that still works ends
// this program with 125, so a test never passes under a policy that did nothing.
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <seccomp.h>

namespace {

constexpr int kUsage = 125;

int errorNamed(std::string_view name) {
  if (name == "EPERM") return EPERM;
  if (name == "EINVAL") return EINVAL;
  if (name == "ENOSYS") return ENOSYS;
  return 0;
}

bool deny(std::string_view call, int error) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  const int number = seccomp_syscall_resolve_name(std::string(call).c_str());
  bool ok = filter != nullptr && number != __NR_SCMP_ERROR &&
            seccomp_rule_add(filter, SCMP_ACT_ERRNO(error), number, 0) == 0;
  if (ok && call == "seccomp") {
    const scmp_arg_cmp setsFilter{0, SCMP_CMP_EQ, PR_SET_SECCOMP, 0};
    ok = seccomp_rule_add(filter, SCMP_ACT_ERRNO(error), SCMP_SYS(prctl), 1, setsFilter) == 0;
  }
  ok = ok && seccomp_load(filter) == 0;  // sets no_new_privs first
  seccomp_release(filter);
  return ok;
}

// Whether CALL now fails with ERROR: each probe succeeds, or fails otherwise, where allowed.
bool denied(std::string_view call, int error) {
  long result = 0;
  if (call == "landlock_create_ruleset") {
    result = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  } else if (call == "landlock_restrict_self") {
    result = ::syscall(SYS_landlock_restrict_self, -1, 0);  // EBADF where allowed
  } else if (call == "seccomp") {
    unsigned action = SECCOMP_RET_ALLOW;
    result = ::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action);
  } else {
    return false;
  }
  return result == -1 && errno == error;
}

}  // namespace

int main(int argc, char** argv) {
  const int error = argc >= 4 ? errorNamed(argv[2]) : 0;
  if (error == 0) {
    (void)std::fprintf(stderr, "usage: quon-deny-call CALL EPERM|EINVAL|ENOSYS PROGRAM ARGS...\n");
    return kUsage;
  }
  if (!deny(argv[1], error) || !denied(argv[1], error)) {
    (void)std::fprintf(stderr, "quon-deny-call: %s is not denied\n", argv[1]);
    return kUsage;
  }
  ::execvp(argv[3], argv + 3);
  (void)std::fprintf(stderr, "quon-deny-call: %s: %s\n", argv[3], std::strerror(errno));
  return kUsage;
}
