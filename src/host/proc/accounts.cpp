#include "host/proc/accounts.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>

namespace host {

std::optional<GroupMembers> findGroup(const char* name) {
  const group* gr = ::getgrnam(name);
  if (gr == nullptr) return std::nullopt;
  GroupMembers out{gr->gr_gid, {}};
  for (char** member = gr->gr_mem; member != nullptr && *member != nullptr; ++member) {
    out.members.emplace_back(*member);
  }
  ::setpwent();
  while (const passwd* pw = ::getpwent()) {
    const bool listed =
        std::find(out.members.begin(), out.members.end(), pw->pw_name) != out.members.end();
    if (pw->pw_gid == out.gid && !listed) out.members.emplace_back(pw->pw_name);
  }
  ::endpwent();
  return out;
}

std::string userName(Uid uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw != nullptr ? std::string(pw->pw_name) : std::to_string(uid);
}

std::string groupName(Gid gid) {
  const group* gr = ::getgrgid(gid);
  return gr != nullptr ? std::string(gr->gr_name) : std::to_string(gid);
}

}  // namespace host
