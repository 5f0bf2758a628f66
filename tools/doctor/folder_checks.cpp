#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "checks.h"
#include "host/fs/atomic_file.h"
#include "host/fs/file_status.h"
#include "host/fs/platform_folders.h"
#include "names.h"

namespace doctor {
namespace {

// The folders the helper writes files into, where a killed helper may have left a temporary.
constexpr const char* kDestinations[] = {
    names::kPppDir,        "/Library/LaunchDaemons", "/Library/Preferences/SystemConfiguration",
    names::kSupportFolder, "/Library/Keychains",     "/var/db",
};

void checkAbsentFolder(const std::string& check, const char* folder, Report& report) {
  if (host::checkFolderCanBeMade(folder, names::kPlatformFolders) == 0) {
    return report.ok(check, std::string(folder) +
                                " is absent: the first command that puts something in it makes "
                                "it (root's, 0755)");
  }
  // The walk goes through no link, and makes a folder only in one that is root's alone.
  const std::string stop =
      host::whatStopsFolder(folder, names::kPlatformFolders).value_or(std::string(folder));
  report.fail(check,
              std::string(folder) + " is absent and cannot be made: " + stop +
                  " on the way is a link or no folder, or not root's, or writable by group or "
                  "others",
              "make " + stop +
                  " a folder of root's that group and others may not write (chmod "
                  "go-w), or make " +
                  folder + " by hand: mkdir -m 755 " + std::string(folder));
}

void checkFolder(const char* folder, Report& report) {
  const std::string check = std::string("folder ") + folder;
  host::FileStatus st;
  const int rc = host::describePath(folder, host::Links::describe, st);
  if (rc == -ENOENT) return checkAbsentFolder(check, folder, report);
  if (rc != 0) return report.fail(check, folder + std::string(": ") + std::strerror(-rc), "");
  const std::string f(folder);
  if (st.kind == host::FileKind::link) {
    return report.fail(check,
                       f + " is a link: no folder is made below it, and whoever may change the "
                           "link decides where root's files go",
                       "put a folder of root's (mkdir -m 755) in place of the link, and move "
                       "what it leads to into it");
  }
  if (st.kind != host::FileKind::directory) {
    return report.fail(check, f + " is " + kindName(st.kind) + ", not a folder",
                       "move it away; the helper makes the folder when it needs it");
  }
  if (const std::string problem = notRootOnly(st); !problem.empty()) {
    return report.fail(check,
                       f + " (" + ownership(st) + ") is " + problem +
                           ": the helper installs and writes nothing there",
                       "chown root:root " + f + "; chmod go-w " + f);
  }
  report.ok(check, ownership(st));
}

void checkTemporaries(Report& report) {
  std::vector<std::string> left;
  for (const char* folder : kDestinations) {
    for (const std::string& name : host::temporariesLeftBehind(folder)) {
      left.push_back(std::string(folder) + "/" + name);
    }
  }
  if (left.empty()) return report.ok("temporaries", "none left in the folders the helper writes");
  std::string list;
  for (const std::string& path : left) list += (list.empty() ? "" : ", ") + path;
  report.warn("temporaries", "left by a helper that was killed while it wrote: " + list,
              "the next file the helper puts in such a folder removes them; they may also be "
              "removed by hand");
}

}  // namespace

void checkFolders(Report& report) {
  for (const char* folder : names::kPlatformFolders) checkFolder(folder, report);
  checkTemporaries(report);
}

}  // namespace doctor
