#include <cerrno>
#include <cstring>
#include <istream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checks.h"
#include "host/fs/file_status.h"
#include "host/fs/files.h"
#include "host/proc/accounts.h"
#include "host/proc/resources.h"
#include "names.h"

namespace doctor {
namespace {

constexpr const char* kGroup = "quon";

// The separator goes in only once out holds text, so {"a", "b"} with "; " gives "a; b" and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, const char* between) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : between) + p;
  return out;
}

// What keeps the helper from being started as root by the members of quon, and by them alone.
std::vector<std::string> helperProblems(const host::FileStatus& st,
                                        const std::optional<host::GroupMembers>& group) {
  std::vector<std::string> problems;
  // notRootOnly names one reason at most, so owner and write bits add a single entry; the tests
  // below add theirs independently of it.
  if (const std::string p = notRootOnly(st); !p.empty()) problems.push_back(p);
  // Kept for the last test too: execution by others means execution as root only while this bit is
  // set.
  const bool setUserId = (st.mode & 04000) != 0;
  if (!setUserId) {
    problems.emplace_back(
        "not set-user-id: the front-end's user starts it without root, so its commands do "
        "nothing");
  }
  // A missing group counts as a mismatch, and testing it first keeps gid from being read out of an
  // empty optional. The ids are compared; the name is only for the message.
  if (!group || st.group != group->gid) {
    problems.push_back("of the group " + host::groupName(st.group) + ", not quon");
  }
  // 010 is the group's execute bit and 01 that of others. For a root:quon file, mode 4754 passes
  // every test here: set-user-id is on, the group's 5 contains 010, the 4 of others lacks 01, and
  // no 022 bit is set. Mode 4755 adds "any user may run it as root", while 0755 adds only the
  // set-user-id entry.
  if ((st.mode & 010) == 0) problems.emplace_back("the members of its group may not run it");
  if (setUserId && (st.mode & 01) != 0) problems.emplace_back("any user may run it as root");
  return problems;
}

// dpkg's record of the owner, group and mode it gives a path whenever the package is installed
// or upgraded: lines of "OWNER GROUP MODE PATH".
constexpr const char* kStatOverrides = "/var/lib/dpkg/statoverride";
constexpr std::size_t kMaxStatOverrides = 16 << 20;

// The override dpkg keeps for `path`, as "OWNER GROUP MODE"; none when there is none.
std::optional<std::string> statOverride(const std::string& path) {
  const std::optional<std::string> all = host::readFile(kStatOverrides, kMaxStatOverrides);
  if (!all) return std::nullopt;
  std::istringstream lines(*all);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string owner, group, mode, rest;
    fields >> owner >> group >> mode >> std::ws;
    std::getline(fields, rest);
    if (rest == path) return owner.append(" ").append(group).append(" ").append(mode);
  }
  return std::nullopt;
}

// Owner first: chown clears the set-user-id bit. An override of dpkg's that names anything else
// would undo the change at the next upgrade, and --add refuses to replace one, so it is removed
// first.
std::string helperFix(const std::string& helper, bool groupExists) {
  const std::string h = shellWord(helper);
  const std::optional<std::string> override = statOverride(helper);
  std::string fix = groupExists ? "" : "addgroup --system quon && ";
  if (override && *override != "root quon 4754") {
    return fix + "dpkg-statoverride --remove " + h + " && dpkg-statoverride --update --add root " +
           kGroup + " 4754 " + h;
  }
  return fix + "chown root:" + kGroup + " " + h + " && chmod 4754 " + h;
}

void checkHelperFile(const std::string& helper, const std::optional<host::GroupMembers>& group,
                     Report& report) {
  const char* check = "helper";
  host::FileStatus st;
  const int rc = host::describePath(helper.c_str(), host::Links::describe, st);
  if (rc == -ENOENT) {
    return report.fail(check, helper + " is missing",
                       advice("install the package quon-helper, or name the helper with "
                              "--helper PATH"));
  }
  if ((rc == -EACCES || rc == -EPERM) && !report.asRoot()) return report.skip(check, helper);
  if (rc != 0) {
    return report.fail(check, helper + ": " + std::strerror(-rc),
                       advice("find out what keeps root from looking at it"));
  }
  if (st.kind != host::FileKind::regular) {
    return report.fail(check, helper + " is " + kindName(st.kind) + ", not the program",
                       command("apt-get install --reinstall quon-helper"));
  }
  const std::vector<std::string> problems = helperProblems(st, group);
  if (problems.empty()) {
    return report.ok(check,
                     helper + ": " + ownership(st) + ", set-user-id root for the group " + kGroup);
  }
  report.fail(check, helper + ": " + ownership(st) + ", " + joined(problems, "; "),
              command(helperFix(helper, group.has_value())));
}

void checkGroup(const std::optional<host::GroupMembers>& group, Report& report) {
  const char* check = "group quon";
  if (!group) {
    return report.fail(check, "there is no group quon: nobody but root may start the helper",
                       command("addgroup --system quon",
                               "then add the front-end's user to it: adduser USER quon"));
  }
  if (group->members.empty()) {
    return report.warn(check, "the group quon has no member: nobody can start the helper",
                       advice("add the front-end's user to it: adduser USER quon (it takes "
                              "effect at that user's next login)"));
  }
  report.ok(check, "its members start the helper as root, which makes them root-equivalent: " +
                       joined(group->members, ", "));
}

void checkEnrolmentTool(const std::string& helper, Report& report) {
  const char* check = "enrolment tool";
  const std::optional<host::PathParts> parts = host::splitPath(helper);
  const std::string tool = (parts ? parts->dir : std::string(".")) + "/" + names::kEnrolmentTool;
  host::FileStatus st;
  if (host::describePath(tool.c_str(), host::Links::describe, st) != 0) {
    return report.warn(check,
                       tool + " is absent: only \"directory\" needs it, and fails without it",
                       advice("to enrol the VPN key-agent account, put the enrolment tool there: "
                              "a regular file of root's that group and others may not write"));
  }
  // The very check the helper makes before it runs the tool.
  if (!host::isTrustedProgram(tool)) {
    return report.fail(check,
                       tool + " (" + ownership(st) +
                           ") fails the helper's checks: it, or a folder "
                           "above it, is a link, not root's or writable by group or others, so "
                           "\"directory\" refuses to run it",
                       advice("make the tool and every folder above it root's and not writable "
                              "by group or others (chown root; chmod go-w), and put the file "
                              "itself in place of a link"));
  }
  if ((st.mode & 0100) == 0) {
    return report.fail(check, tool + " (" + ownership(st) + ") is not executable",
                       command("chmod 755 " + shellWord(tool)));
  }
  report.ok(check, tool + ": " + ownership(st) + ", passes the helper's checks");
}

struct Tool {
  const char* path;
  Status whenMissing;
  const char* missing;  // what a missing tool means
  const char* package;  // the Debian package that installs it; none for the service loader
};
constexpr Tool kTools[] = {
    {names::kLaunchctl, Status::fail,
     "\"startServer\" then starts nothing and \"stopServer\" stops nothing", "quon-launchctl"},
    {names::kSysctl, Status::warn, "\"stopServer\" and \"stopServerOld\" start it", "procps"},
    {names::kKillall, Status::warn, "\"stopServerOld\" starts it to end the VPN daemon", "psmisc"},
};

Remedy installFix(const Tool& tool) {
  std::string line = std::string("apt-get install ") + tool.package;
  if (std::string_view(tool.path) != names::kLaunchctl) return command(std::move(line));
  return command(std::move(line),
                 "or provide a /bin/launchctl of your own for the service manager: a program that "
                 "loads (load -w LIST) or unloads (unload -w LIST) the service that a "
                 "launch-daemon list describes");
}

void checkTool(const Tool& tool, Report& report) {
  const std::string check = std::string("tool ") + tool.path;
  host::FileStatus st;
  if (host::describePath(tool.path, host::Links::follow, st) != 0) {
    const std::string detail = std::string(tool.path) + " is missing: " + tool.missing;
    if (tool.whenMissing == Status::fail) return report.fail(check, detail, installFix(tool));
    return report.warn(check, detail, installFix(tool));
  }
  if (st.kind != host::FileKind::regular) {
    return report.fail(check, std::string(tool.path) + " is not a program but " + kindName(st.kind),
                       advice("move it away and install the program again"));
  }
  std::string problem = notRootOnly(st);
  if (problem.empty() && (st.mode & 0100) == 0) problem = "not executable";
  if (problem.empty()) return report.ok(check, ownership(st) + ", executable");
  // chown follows a link, as the check did.
  report.fail(check,
              std::string(tool.path) + " (" + ownership(st) + ") is " + problem +
                  ": the helper runs it as root, so root alone may change it",
              command(std::string("chown root:root ") + tool.path + " && chmod 755 " + tool.path));
}

}  // namespace

void checkHelper(const std::string& helper, Report& report) {
  const std::optional<host::GroupMembers> group = host::findGroup(kGroup);
  checkHelperFile(helper, group, report);
  checkGroup(group, report);
  checkEnrolmentTool(helper, report);
}

void checkTools(Report& report) {
  for (const Tool& tool : kTools) checkTool(tool, report);
}

}  // namespace doctor
