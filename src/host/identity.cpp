#include "host/identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace host {

uid_t realUid() { return ::getuid(); }

void becomeRoot() { (void)!::setuid(0); }

uid_t rootUid() {
  static const uid_t uid = [] {
    const passwd* pw = ::getpwnam("root");
    return pw != nullptr ? pw->pw_uid : uid_t{0};
  }();
  return uid;
}

gid_t wheelGid() {
  static const gid_t gid = [] {
    const group* gr = ::getgrnam("wheel");
    return gr != nullptr ? gr->gr_gid : gid_t{0};
  }();
  return gid;
}

}  // namespace host
