#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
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

std::string joined(const std::vector<std::string>& parts, const char* between) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : between) + p;
  return out;
}

// What keeps the helper from being started as root by the members of quon, and by them alone.
std::vector<std::string> helperProblems(const host::FileStatus& st,
                                        const std::optional<host::GroupMembers>& group) {
  std::vector<std::string> problems;
  if (const std::string p = notRootOnly(st); !p.empty()) problems.push_back(p);
  const bool setUserId = (st.mode & 04000) != 0;
  if (!setUserId) {
    problems.emplace_back(
        "not set-user-id: the front-end's user starts it without root, so its commands do "
        "nothing");
  }
  if (!group || st.group != group->gid) {
    problems.push_back("of the group " + host::groupName(st.group) + ", not quon");
  }
  if ((st.mode & 010) == 0) problems.emplace_back("the members of its group may not run it");
  if (setUserId && (st.mode & 01) != 0) problems.emplace_back("any user may run it as root");
  return problems;
}

void checkHelperFile(const std::string& helper, const std::optional<host::GroupMembers>& group,
                     Report& report) {
  const char* check = "helper";
  host::FileStatus st;
  const int rc = host::describePath(helper.c_str(), host::Links::describe, st);
  if (rc == -ENOENT) {
    return report.fail(check, helper + " is missing",
                       "install the package quon-helper, or name the helper with --helper PATH");
  }
  if (rc != 0) return report.fail(check, helper + ": " + std::strerror(-rc), "run as root");
  if (st.kind != host::FileKind::regular) {
    return report.fail(check, helper + " is " + kindName(st.kind) + ", not the program",
                       "install the package quon-helper again");
  }
  const std::vector<std::string> problems = helperProblems(st, group);
  if (problems.empty()) {
    return report.ok(check,
                     helper + ": " + ownership(st) + ", set-user-id root for the group " + kGroup);
  }
  report.fail(check, helper + ": " + ownership(st) + ", " + joined(problems, "; "),
              std::string(group ? "" : "addgroup --system quon; then ") +
                  "dpkg-statoverride --update --add root quon 4754 " + helper +
                  " (a copy installed from source: chown root:quon " + helper + "; chmod 4754 " +
                  helper + ")");
}

void checkGroup(const std::optional<host::GroupMembers>& group, Report& report) {
  const char* check = "group quon";
  if (!group) {
    return report.fail(check, "there is no group quon: nobody but root may start the helper",
                       "addgroup --system quon; then adduser FRONTEND-USER quon");
  }
  if (group->members.empty()) {
    return report.warn(check, "the group quon has no member: nobody can start the helper",
                       "adduser FRONTEND-USER quon (it takes effect at the next login)");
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
                       "to enrol the VPN key-agent account, put the enrolment tool there: a "
                       "regular file of root's that group and others may not write");
  }
  // The very check the helper makes before it runs the tool.
  if (!host::isTrustedProgram(tool)) {
    return report.fail(check,
                       tool + " (" + ownership(st) +
                           ") fails the helper's checks: it, or a folder "
                           "above it, is a link, not root's or writable by group or others, so "
                           "\"directory\" refuses to run it",
                       "make the tool and every folder above it root's and not writable by group "
                       "or others (chown root; chmod go-w), and put the file itself in place of a "
                       "link");
  }
  if ((st.mode & 0100) == 0) {
    return report.fail(check, tool + " (" + ownership(st) + ") is not executable",
                       "chmod 755 " + tool);
  }
  report.ok(check, tool + ": " + ownership(st) + ", passes the helper's checks");
}

struct Tool {
  const char* path;
  Status whenMissing;
  const char* missing;  // what a missing tool means
  const char* fix;
};
constexpr Tool kTools[] = {
    {names::kLaunchctl, Status::fail,
     "\"startServer\" then starts nothing and \"stopServer\" stops nothing",
     "apt-get install quon-launchctl, or provide /bin/launchctl for the service manager: a "
     "program that loads (load -w LIST) or unloads (unload -w LIST) the service that a "
     "launch-daemon list describes"},
    {names::kSysctl, Status::warn, "\"stopServer\" and \"stopServerOld\" start it",
     "apt-get install procps"},
    {names::kKillall, Status::warn, "\"stopServerOld\" starts it to end the VPN daemon",
     "apt-get install psmisc"},
};

void checkTool(const Tool& tool, Report& report) {
  const std::string check = std::string("tool ") + tool.path;
  host::FileStatus st;
  if (host::describePath(tool.path, host::Links::follow, st) != 0) {
    const std::string detail = std::string(tool.path) + " is missing: " + tool.missing;
    if (tool.whenMissing == Status::fail) return report.fail(check, detail, tool.fix);
    return report.warn(check, detail, tool.fix);
  }
  std::string problem = notRootOnly(st);
  if (st.kind != host::FileKind::regular) problem = "not a program but " + kindName(st.kind);
  if (problem.empty() && (st.mode & 0100) == 0) problem = "not executable";
  if (problem.empty()) return report.ok(check, ownership(st) + ", executable");
  report.fail(check,
              std::string(tool.path) + " (" + ownership(st) + ") is " + problem +
                  ": the helper runs it as root, so root alone may change it",
              std::string("chown root ") + tool.path + "; chmod 755 " + tool.path);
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
