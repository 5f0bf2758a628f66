#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks.h"
#include "host/fs/atomic_file.h"
#include "host/fs/file_status.h"
#include "host/fs/files.h"
#include "host/lists/plist_child.h"
#include "host/proc/accounts.h"
#include "host/proc/identity.h"
#include "names.h"
#include "text.h"

namespace doctor {
namespace {

using namespace names;

// Begins with a space because it is appended directly to a path.
constexpr const char* kUnreadable =
    " cannot be read by the helper's reader: not a property list with a dictionary at its top, "
    "damaged, in an unknown encoding, or beyond its limits (16 MiB, 512 levels)";

// The group's name is looked up from its id, so the suggested command uses the name this system
// has for it.
std::string rootAndWheel() { return "chown root:" + host::groupName(host::wheelGid()); }

// The user list: root's, group wheel, private (0600) or open to the front-end (0644).
void checkUserList(Report& report) {
  const char* check = "ppp users.plist";
  const std::string path = kUserList;
  host::FileStatus st;
  if (host::describePath(kUserList, host::Links::describe, st) != 0) {
    return report.warn(check, path + " is absent: the front-end has not installed its user list",
                       advice("the front-end installs it with \"users\""));
  }
  if (st.kind != host::FileKind::regular || st.owner != 0) {
    return report.fail(check,
                       path + " is " + (st.owner != 0 ? ownership(st) : kindName(st.kind)) +
                           ": not root's own file, so someone else may change the VPN's users",
                       advice("the front-end installs it again with \"users\""));
  }
  if (st.group == host::wheelGid() &&
      (st.mode == kUserListPrivateMode || st.mode == kUserListOpenMode)) {
    return report.ok(
        check, path + ": " + ownership(st) +
                   (st.mode == kUserListPrivateMode ? ", private" : ", open to the front-end"));
  }
  report.warn(check,
              path + ": " + ownership(st) + ", not as \"users\", \"show\" or \"hide\" leave it",
              command(rootAndWheel() + " " + path + " && chmod 600 " + path,
                      "the front-end's \"show\" opens it to the front-end again"));
}

void checkChapSecrets(Report& report) {
  const char* check = "ppp chap-secrets";
  const std::string path = kChapSecrets;
  host::FileStatus st;
  if (host::describePath(kChapSecrets, host::Links::describe, st) != 0) {
    return report.warn(check, path + " is absent: PPP knows no user's secret",
                       advice("the front-end installs it with \"users\""));
  }
  if (st.kind != host::FileKind::regular) {
    return report.fail(check,
                       path + " is " + kindName(st.kind) + ": the PPP secrets must be root's alone",
                       advice("the front-end installs it again with \"users\" once it is gone"));
  }
  if (st.owner != 0 || (st.mode & 077) != 0) {
    return report.fail(check,
                       path + " is " + ownership(st) + ": the PPP secrets must be root's alone",
                       command(rootAndWheel() + " " + path + " && chmod 600 " + path));
  }
  report.ok(check, path + ": " + ownership(st));
}

void checkOtherPppFiles(Report& report) {
  const char* check = "ppp other files";
  const std::optional<std::vector<std::string>> names = host::listFolder(kPppDir);
  if (!names && !report.asRoot()) return report.skip(check, kPppDir);
  std::vector<std::string> others;
  for (const std::string& name : names.value_or(std::vector<std::string>{})) {
    if (name != "users.plist" && name != "chap-secrets" && !host::isTemporaryName(name)) {
      others.push_back(tools::inQuotes(name));
    }
  }
  std::sort(others.begin(), others.end());
  if (others.empty()) return report.ok(check, "/etc/ppp holds only what the helper installs");
  std::string list;
  for (const std::string& name : others) list += (list.empty() ? "" : ", ") + name;
  report.warn(check,
              "/etc/ppp holds files the helper did not install: " + list +
                  "; \"del-users\" and \"uninstall\" remove the whole folder, these with it",
              advice("keep a copy of them outside /etc/ppp before either runs"));
}

void checkPpp(Report& report) {
  const char* check = "ppp folder";
  host::FileStatus st;
  const int rc = host::describePath(kPppDir, host::Links::describe, st);
  if (rc == -ENOENT) return report.ok(check, "/etc/ppp is absent: \"users\" makes it");
  if ((rc == -EACCES || rc == -EPERM) && !report.asRoot()) return report.skip(check, kPppDir);
  if (rc != 0) {
    return report.fail(check, "/etc/ppp cannot be examined",
                       advice("find out what keeps root from looking at it"));
  }
  const bool folder = st.kind == host::FileKind::directory;
  const std::string problem = folder ? notRootOnly(st) : kindName(st.kind) + ", not a folder";
  if (!problem.empty()) {
    return report.fail(
        check,
        "/etc/ppp (" + ownership(st) + ") is " + problem + ": the helper installs nothing into it",
        folder ? command("chown root:root /etc/ppp && chmod go-w /etc/ppp")
               : advice("put a folder of root's there that group and others may not write"));
  }
  report.ok(check, "/etc/ppp: " + ownership(st));
  checkUserList(report);
  checkChapSecrets(report);
  checkOtherPppFiles(report);
}

// The configuration: root's, readable by the helper's own reader; the services it lists.
std::vector<const Service*> checkConfiguration(Report& report) {
  const char* check = "remote-access configuration";
  const std::string path = kRemoteAccessPlist;
  std::vector<const Service*> listed;
  host::FileStatus st;
  if (host::describePath(kRemoteAccessPlist, host::Links::follow, st) != 0) {
    report.warn(check, path + " is absent: \"startServer\" starts no service",
                advice("the front-end installs it with \"remote-access\""));
    return listed;
  }
  if (!report.asRoot() && host::checkAccess(kRemoteAccessPlist, host::Access::read) != 0) {
    report.skip(check, path);
    return listed;
  }
  // Read as "startServer" reads it: the bytes parsed in the helper's confined parse child.
  const std::optional<std::vector<std::string>> active =
      host::readArrayStringsIfReadable(kRemoteAccessPlist, kActiveServers);
  for (const Service& s : kServices) {
    if (active && std::find(active->begin(), active->end(), s.id) != active->end()) {
      listed.push_back(&s);
    }
  }
  if (const std::string problem = notRootOnly(st); !problem.empty()) {
    report.fail(check,
                path + " (" + ownership(st) + ") is " + problem + ": it steers what root starts",
                advice("the front-end installs it again with \"remote-access\""));
  } else if (!active) {
    report.fail(check, path + kUnreadable,
                advice("the front-end installs it again with \"remote-access\""));
  } else if (listed.empty()) {
    report.warn(check,
                path +
                    " lists no service of ours in ActiveServers: \"startServer\" starts "
                    "nothing",
                advice("list com.apple.ppp.l2tp or com.apple.ppp.pptp in the front-end"));
  } else {
    std::string ids;
    for (const Service* s : listed) ids += std::string(ids.empty() ? "" : ", ") + s->id;
    report.ok(check, path + ": readable; ActiveServers lists " + ids);
  }
  return listed;
}

// A missing key is a third state beside true and false, and the report keeps it apart from both.
std::string disabledText(std::optional<bool> disabled) {
  if (!disabled) return "no Disabled key";
  return *disabled ? "Disabled = true" : "Disabled = false";
}

void checkReadableList(const std::string& check, const Service& s, bool listed,
                       const std::optional<host::BoolForRewrite>& list, Report& report) {
  const std::string path = s.plist;
  if (!list) {
    return report.fail(check, path + kUnreadable,
                       advice("the front-end installs it again (\"copystartup\")"));
  }
  if (!list->rewritable) {
    return report.warn(check,
                       path +
                           ": readable, but its rewrite would not be faithful, so "
                           "\"startServer\" and \"stopServer\" leave its Disabled key as it is",
                       advice("the front-end installs it again (\"copystartup\")"));
  }
  const std::optional<bool> disabled = list->value;
  if (!listed && disabled == false) {
    return report.warn(check,
                       path +
                           ": not listed in ActiveServers, yet Disabled = false: the service "
                           "manager may start it, and \"stopServer\" does not stop it",
                       advice("list " + std::string(s.id) +
                              " in the remote-access configuration, or unload it: launchctl "
                              "unload -w " +
                              path));
  }
  report.ok(check, path + ": " + (listed ? "listed" : "not listed") + " in ActiveServers, " +
                       disabledText(disabled));
}

void checkLaunchDaemon(const Service& s, bool listed, Report& report) {
  const std::string check = "launch daemon " + shortName(s);
  const std::string path = s.plist;
  host::FileStatus st;
  if (host::describePath(s.plist, host::Links::describe, st) != 0) {
    if (!listed) return report.ok(check, path + " is absent, and the service is not listed");
    return report.warn(check,
                       path + " is absent, but ActiveServers lists " + s.id +
                           ": \"startServer\" has nothing to load",
                       advice("the front-end installs it with \"copystartup\""));
  }
  std::string problem = notRootOnly(st);
  if (st.kind != host::FileKind::regular) problem = kindName(st.kind);
  if (!problem.empty()) {
    return report.fail(check,
                       path + " (" + ownership(st) + ") is " + problem +
                           ": the service manager runs what it names as root, and the helper "
                           "leaves it alone",
                       advice("the front-end installs it again (\"copystartup\") once it is "
                              "gone"));
  }
  if (!report.asRoot() && host::checkAccess(s.plist, host::Access::read) != 0) {
    return report.skip(check, path);
  }
  // What "startServer" and "stopServer" would find, asked of the same parse child.
  checkReadableList(check, s, listed, host::readBoolForRewrite(s.plist, kDisabled), report);
}

}  // namespace

std::string shortName(const names::Service& s) {
  const std::string_view id = s.id;
  return std::string(id.substr(id.rfind('.') + 1));
}

void checkInstalledFiles(Report& report) {
  checkPpp(report);
  const std::vector<const Service*> listed = checkConfiguration(report);
  for (const Service& s : kServices) {
    // Matches by address, which works because both loops run over the same kServices array.
    const bool isListed = std::find(listed.begin(), listed.end(), &s) != listed.end();
    checkLaunchDaemon(s, isListed, report);
  }
}

}  // namespace doctor
