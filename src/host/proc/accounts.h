// The system's accounts as the administrator's tools show them: a group and who is in it, and
// the names of ids; and one account as the helper itself finds it, in the passwd file alone.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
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

struct AccountIds {
  Uid uid = 0;
  Gid gid = 0;
};

// The uid and primary gid of the account `name` in passwd text ("name:password:uid:gid:gecos:
// home:shell" a line): its first well-formed line decides, as the C library's own reading of
// the file does. Ids must be plain decimal and below 2^32 - 1 (which stands for "no id").
[[nodiscard]] std::optional<AccountIds> findAccountIn(std::string_view passwd,
                                                      std::string_view name);

// The same, read from the passwd file at `path` by this process, without NSS: its modules cost
// time (nss_systemd 0.6 ms a look-up) and are not there before the system's services are. Only
// a regular file of root's that neither group nor others may write, of at most
// kMaxPasswdBytes, is read; anything else names no account.
inline constexpr std::size_t kMaxPasswdBytes = std::size_t{16} << 20;
[[nodiscard]] std::optional<AccountIds> findPasswdAccount(const char* path, std::string_view name);

// The gid of the group `name` in group text ("name:password:gid:members" a line), and in the
// group file at `path`, read as the passwd file above: its first well-formed line decides.
[[nodiscard]] std::optional<Gid> findGroupIn(std::string_view group, std::string_view name);
[[nodiscard]] std::optional<Gid> findGroupFileId(const char* path, std::string_view name);

}  // namespace host
