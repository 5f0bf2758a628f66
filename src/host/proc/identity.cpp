#include "host/proc/identity.h"

#include <grp.h>  // setgroups
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "host/proc/accounts.h"

namespace host {
namespace {

std::optional<uid_t> recordedCaller;
int rootError = 0;

}  // namespace

void recordCaller() { recordedCaller = ::getuid(); }

void becomeWhollyRoot() {
  // Groups first: once the uids are 0 the rest would still work, but a failure half-way must
  // never leave the caller's groups on a process that runs as root.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) {
    rootError = errno;
  }
}

int becomeRootError() { return rootError; }

Uid callerUid() { return recordedCaller.value_or(::getuid()); }

Uid effectiveUid() { return ::geteuid(); }

void becomeRoot() { (void)!::setuid(0); }

Uid rootUid() {
  static const uid_t uid = [] {
    const passwd* pw = ::getpwnam("root");
    return pw != nullptr ? pw->pw_uid : uid_t{0};
  }();
  return uid;
}

Gid wheelGid() {
  static const gid_t gid = [] {
    // The group file alone: NSS modules (nss_systemd) would cost more than the install.
    return findGroupFileId("/etc/group", "wheel").value_or(gid_t{0});
  }();
  return gid;
}

}  // namespace host
