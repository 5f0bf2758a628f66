#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checks.h"
#include "host/bus/unix_socket.h"
#include "host/confine/parse_child.h"
#include "host/fs/file_status.h"
#include "host/fs/files.h"
#include "host/proc/kernel.h"
#include "names.h"

namespace doctor {
namespace {

constexpr const char* kMountInfo = "/proc/self/mountinfo";
constexpr std::size_t kMaxMountInfo = 16 << 20;
constexpr const char* kBusService = "/lib/systemd/system/dbus.service";

struct Mount {
  std::string point;
  std::string options;  // the mount's own: ro or rw, ...
  std::string type;
  std::string superOptions;
};

// The mounts, in the order they were made, from lines
// "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [TAGS...] - TYPE SOURCE SUPEROPTIONS".
std::vector<Mount> mounts() {
  std::vector<Mount> all;
  const std::optional<std::string> info = host::readFile(kMountInfo, kMaxMountInfo);
  std::istringstream lines(info.value_or(""));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, field, source;
    Mount m;
    fields >> id >> parent >> device >> root >> m.point >> m.options;
    while (fields >> field && field != "-") {
    }
    fields >> m.type >> source >> m.superOptions;
    all.push_back(std::move(m));
  }
  return all;
}

bool hasOption(const std::string& options, std::string_view option) {
  std::istringstream list(options);
  for (std::string o; std::getline(list, o, ',');) {
    if (o == option) return true;
  }
  return false;
}

// The mount that shows at `path`: the last one made on the longest mount point above it.
std::optional<Mount> mountOf(const std::string& path) {
  std::optional<Mount> found;
  for (Mount& m : mounts()) {
    const bool above = path == m.point || m.point == "/" ||
                       (path.starts_with(m.point) && path[m.point.size()] == '/');
    if (above && (!found || m.point.size() >= found->point.size())) found = std::move(m);
  }
  return found;
}

// The value of hidepid= among comma-separated options; none when it is not there.
std::optional<std::string> hidepid(const std::string& options) {
  std::istringstream list(options);
  for (std::string option; std::getline(list, option, ',');) {
    // "hidepid=" has eight characters, so "hidepid=invisible" gives "invisible".
    if (option.starts_with("hidepid=")) return option.substr(8);
  }
  return std::nullopt;
}

void checkProc(Report& report) {
  const char* check = "proc";
  const std::optional<Mount> proc = mountOf("/proc");
  if (!proc || proc->point != "/proc" || proc->type != "proc") {
    return report.warn(check,
                       "/proc is not mounted: the helper cannot find its own executable, and "
                       "\"directory\" fails",
                       command("mount -t proc -o hidepid=invisible proc /proc"));
  }
  const std::optional<std::string> value = hidepid(proc->superOptions);
  if (value && *value != "0" && *value != "off") {
    return report.ok(check, "/proc is mounted with hidepid=" + *value +
                                ": other users do not see the helper's arguments");
  }
  report.warn(check,
              "/proc is mounted without hidepid: other users can read the secret arguments of "
              "\"keychain\" and \"directory\" in /proc/PID/cmdline before the helper overwrites "
              "them",
              command("mount -o remount,hidepid=invisible /proc",
                      "to keep it after a restart, add this line to /etc/fstab: proc /proc proc "
                      "defaults,hidepid=invisible 0 0"));
}

// The package dbus brings the system bus's service; dbus-daemon alone has none.
Remedy startBus() {
  if (host::exists(kBusService)) return command("systemctl start dbus");
  return command("apt-get install dbus");
}

void checkBus(Report& report) {
  const char* check = "system bus";
  constexpr std::string_view kUnixPath = "unix:path=";
  const std::string socket = std::string(names::kSystemBusAddress).substr(kUnixPath.size());
  host::FileStatus st;
  if (host::describePath(socket.c_str(), host::Links::follow, st) != 0) {
    return report.warn(check,
                       "no system bus at " + socket + ": \"show\" sends no usersUnlocked signal",
                       startBus());
  }
  if (st.kind != host::FileKind::socket) {
    return report.warn(check, socket + " is " + kindName(st.kind) + ", not the bus's socket",
                       advice("move it away, then start the system bus: systemctl start dbus"));
  }
  // A socket file outlives the daemon that made it: only a connection tells.
  if (const int rc = host::connectToSocket(socket.c_str()); rc != 0) {
    return report.warn(check,
                       "nothing listens at " + socket + " (" + std::strerror(-rc) +
                           "): \"show\" sends no usersUnlocked signal",
                       startBus());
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
              command("useradd --system --user-group --home-dir /nonexistent --no-create-home "
                      "--shell /usr/sbin/nologin " +
                      user));
}

// Only what is in the way of the write: a mount of its own read-only, or the file system.
Remedy writableAgain(const std::string& path) {
  const std::optional<Mount> m = mountOf(path);
  if (!m) return advice("mount /proc so that root may write " + path);
  if (hasOption(m->options, "ro"))
    return command("mount -o remount,bind,rw " + shellWord(m->point));
  return command("mount -o remount,rw " + shellWord(m->point));
}

void checkIpForwarding(Report& report) {
  const char* check = "ip forwarding";
  const std::string path = host::kIpForwardPath;
  if (!report.asRoot()) return report.skip(check, "whether root may write " + path);
  const int rc = host::checkAccess(host::kIpForwardPath, host::Access::write);
  if (rc == -ENOENT) {
    return report.fail(check, path + " is missing: the kernel has no IPv4 forwarding switch",
                       advice("use a kernel built with IPv4 networking"));
  }
  if (rc != 0) {
    const Remedy remedy =
        rc == -EROFS ? writableAgain(path)
                     : advice(
                           "find out what keeps root from writing it (a container's limits, "
                           "say)");
    return report.fail(check,
                       path + " cannot be written by root (" + std::strerror(-rc) +
                           "): \"startServer\" cannot turn forwarding on, and the VPN's clients "
                           "reach this machine alone",
                       remedy);
  }
  std::string now = host::readFile(host::kIpForwardPath, 16).value_or("?");
  while (!now.empty() && now.back() == '\n') now.pop_back();
  // The message reaches the front-end's terminal, which the helper and its tools share.
  report.ok(check, "root may write " + path + " (now " + now +
                       "), where \"startServer\" and \"stopServer\" switch forwarding. "
                       "\"stopServer\" and \"stopServerOld\" also run \"sysctl -w " +
                       names::kIpForwardingOff +
                       "\" under the platform's name, which Debian's sysctl lacks: its "
                       "\"sysctl: cannot stat /proc/sys/net/inet/ip/forwarding\" is expected "
                       "and harmless, but \"stopServerOld\" has only that sysctl, so forwarding "
                       "stays as it was after it");
}

}  // namespace

void checkSystem(Report& report) {
  checkProc(report);
  checkBus(report);
  checkParseUser(report);
  checkIpForwarding(report);
}

}  // namespace doctor
