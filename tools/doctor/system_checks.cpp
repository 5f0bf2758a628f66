#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "checks.h"
#include "host/bus/unix_socket.h"
#include "host/confine/parse_child.h"
#include "host/fs/file_status.h"
#include "host/fs/files.h"
#include "names.h"

namespace doctor {
namespace {

constexpr const char* kMountInfo = "/proc/self/mountinfo";
constexpr std::size_t kMaxMountInfo = 16 << 20;

// The super-block options of the last proc file system mounted at /proc (the one that shows),
// from lines "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [TAGS...] - TYPE SOURCE SUPEROPTIONS".
std::optional<std::string> procOptions(const std::string& mountInfo) {
  std::optional<std::string> found;
  std::istringstream lines(mountInfo);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint, field;
    fields >> id >> parent >> device >> root >> mountPoint;
    while (fields >> field && field != "-") {
    }
    std::string type, source, options;
    fields >> type >> source >> options;
    if (mountPoint == "/proc" && type == "proc") found = options;
  }
  return found;
}

// The value of hidepid= among comma-separated options; none when it is not there.
std::optional<std::string> hidepid(const std::string& options) {
  std::istringstream list(options);
  for (std::string option; std::getline(list, option, ',');) {
    if (option.starts_with("hidepid=")) return option.substr(8);
  }
  return std::nullopt;
}

void checkProc(Report& report) {
  const char* check = "proc";
  const std::optional<std::string> info = host::readFile(kMountInfo, kMaxMountInfo);
  const std::optional<std::string> options = info ? procOptions(*info) : std::nullopt;
  if (!options) {
    return report.warn(check,
                       "/proc is not mounted: the helper cannot find its own executable, and "
                       "\"directory\" fails",
                       "mount -t proc proc /proc");
  }
  const std::optional<std::string> value = hidepid(*options);
  if (value && *value != "0" && *value != "off") {
    return report.ok(check, "/proc is mounted with hidepid=" + *value +
                                ": other users do not see the helper's arguments");
  }
  report.warn(check,
              "/proc is mounted without hidepid: other users can read the secret arguments of "
              "\"keychain\" and \"directory\" in /proc/PID/cmdline before the helper overwrites "
              "them",
              "mount -o remount,hidepid=invisible /proc, and in /etc/fstab: proc /proc proc "
              "defaults,hidepid=invisible 0 0");
}

void checkBus(Report& report) {
  const char* check = "system bus";
  constexpr std::string_view kUnixPath = "unix:path=";
  const std::string socket = std::string(names::kSystemBusAddress).substr(kUnixPath.size());
  host::FileStatus st;
  if (host::describePath(socket.c_str(), host::Links::follow, st) != 0) {
    return report.warn(check,
                       "no system bus at " + socket + ": \"show\" sends no usersUnlocked signal",
                       "apt-get install dbus");
  }
  if (st.kind != host::FileKind::socket) {
    return report.warn(check, socket + " is " + kindName(st.kind) + ", not the bus's socket",
                       "start the system bus (systemctl start dbus)");
  }
  // A socket file outlives the daemon that made it: only a connection tells.
  if (const int rc = host::connectToSocket(socket.c_str()); rc != 0) {
    return report.warn(check,
                       "nothing listens at " + socket + " (" + std::strerror(-rc) +
                           "): \"show\" sends no usersUnlocked signal",
                       "start the system bus (systemctl start dbus)");
  }
  report.ok(check, "the system bus listens at " + socket);
}

// The helper's own look-up, so the doctor finds the user exactly where the helper does.
void checkParseUser(Report& report) {
  const char* check = "parse user";
  const std::string user = host::kParseChildUser;
  if (const std::optional<host::AccountIds> ids = host::parseChildAccount()) {
    return report.ok(check, "the parse child runs as " + user + " (uid " +
                                std::to_string(ids->uid) + ", gid " + std::to_string(ids->gid) +
                                ", from " + host::kPasswdFile + ")");
  }
  report.warn(check,
              "no user " + user + " with ids of its own in " + host::kPasswdFile +
                  ": the parse child runs as uid " + std::to_string(host::kParseChildFallbackId) +
                  ", whose other processes may kill it or change its limits, and a command then "
                  "takes the list it reads for unreadable",
              "useradd --system --user-group --home-dir /nonexistent --no-create-home --shell "
              "/usr/sbin/nologin " +
                  user);
}

}  // namespace

void checkSystem(Report& report) {
  checkProc(report);
  checkBus(report);
  checkParseUser(report);
}

}  // namespace doctor
