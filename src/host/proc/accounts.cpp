#include "host/proc/accounts.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "host/base/fd.h"

namespace host {
namespace {

// A decimal id, no sign, no space, no leading "+"; 2^32 - 1 is (uid_t)-1, which no account has.
std::optional<std::uint32_t> parseId(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value >= 0xffffffffULL) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The ids of one line, when it has seven fields and its name is `name`.
std::optional<AccountIds> accountOfLine(std::string_view line, std::string_view name) {
  constexpr std::size_t kFields = 7;
  std::array<std::string_view, kFields> fields;
  std::size_t n = 0;
  for (;;) {
    const std::size_t colon = line.find(':');
    if (n == kFields) return std::nullopt;  // an eighth field
    fields[n++] = line.substr(0, colon);
    if (colon == std::string_view::npos) break;
    line.remove_prefix(colon + 1);
  }
  if (n != kFields || fields[0] != name) return std::nullopt;
  const std::optional<std::uint32_t> uid = parseId(fields[2]);
  const std::optional<std::uint32_t> gid = parseId(fields[3]);
  if (!uid || !gid) return std::nullopt;
  return AccountIds{*uid, *gid};
}

// The gid of one group line ("name:password:gid:members") when its name is `name`.
std::optional<Gid> groupOfLine(std::string_view line, std::string_view name) {
  constexpr std::size_t kFields = 4;
  std::array<std::string_view, kFields> fields;
  std::size_t n = 0;
  for (;;) {
    const std::size_t colon = line.find(':');
    if (n == kFields) return std::nullopt;
    fields[n++] = line.substr(0, colon);
    if (colon == std::string_view::npos) break;
    line.remove_prefix(colon + 1);
  }
  if (n != kFields || fields[0] != name) return std::nullopt;
  return parseId(fields[2]);
}

// The first line of `text` for which `ofLine` finds something.
template <typename Found, typename OfLine>
std::optional<Found> firstLine(std::string_view text, std::string_view name, OfLine ofLine) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (std::optional<Found> found = ofLine(text.substr(0, end), name)) return found;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// The file's bytes, when it is root's, kept from group and others, regular and small enough.
std::optional<std::string> readAccountsFile(const char* path) {
  const Fd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_uid != 0 || (st.st_mode & 022) != 0) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPasswdBytes) return std::nullopt;
  std::string out;
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return out;
    // The file may grow while it is read: the limit holds for what is read.
    if (out.size() + static_cast<std::size_t>(got) > kMaxPasswdBytes) return std::nullopt;
    out.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace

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

std::optional<AccountIds> findAccountIn(std::string_view passwd, std::string_view name) {
  return firstLine<AccountIds>(passwd, name, accountOfLine);
}

std::optional<Gid> findGroupIn(std::string_view group, std::string_view name) {
  return firstLine<Gid>(group, name, groupOfLine);
}

std::optional<Gid> findGroupFileId(const char* path, std::string_view name) {
  const std::optional<std::string> group = readAccountsFile(path);
  if (!group) return std::nullopt;
  return findGroupIn(*group, name);
}

std::optional<AccountIds> findPasswdAccount(const char* path, std::string_view name) {
  const std::optional<std::string> passwd = readAccountsFile(path);
  if (!passwd) return std::nullopt;
  return findAccountIn(*passwd, name);
}

}  // namespace host
