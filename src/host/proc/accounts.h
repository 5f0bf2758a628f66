// The system's accounts as the administrator's tools show them: a group and who is in it, and
// the names of ids.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/base/system_types.h"

namespace host {

struct GroupMembers {
  Gid gid = 0;
  // The users the group lists, then those whose primary group it is, each once, in that order.
  std::vector<std::string> members;
};

// The group called `name`; nothing when there is none.
[[nodiscard]] std::optional<GroupMembers> findGroup(const char* name);

// The account's or the group's name; the number where it has none.
[[nodiscard]] std::string userName(Uid uid);
[[nodiscard]] std::string groupName(Gid gid);

}  // namespace host
