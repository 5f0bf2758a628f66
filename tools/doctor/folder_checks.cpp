#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "checks.h"
#include "host/fs/atomic_file.h"
#include "host/fs/file_status.h"
#include "host/fs/files.h"
#include "host/fs/platform_folders.h"
#include "names.h"
#include "report.h"

namespace doctor {
namespace {

// The folders the helper writes files into, where a killed helper may have left a temporary.
constexpr const char* kDestinations[] = {
    names::kPppDir,        "/Library/LaunchDaemons", "/Library/Preferences/SystemConfiguration",
    names::kSupportFolder, "/Library/Keychains",     "/var/db",
};

std::string ownedByRootAlone(const std::string& folder) {
  const std::string f = shellWord(folder);
  return "chown root:root " + f + " && chmod go-w " + f;
}

void checkAbsentFolder(const std::string& check, const char* folder, Report& report) {
  if (host::checkFolderCanBeMade(folder, names::kPlatformFolders) == 0) {
    return report.ok(check, std::string(folder) +
                                " is absent: the first command that puts something in it makes "
                                "it (root's, 0755)");
  }
  // The walk goes through no link, and makes a folder only in one that is root's alone.
  const std::string stop =
      host::whatStopsFolder(folder, names::kPlatformFolders).value_or(std::string(folder));
  host::FileStatus st;
  const bool isFolder = host::describePath(stop.c_str(), host::Links::describe, st) == 0 &&
                        st.kind == host::FileKind::directory;
  const std::string detail = std::string(folder) + " is absent and cannot be made: " + stop +
                             " on the way is a link or no folder, or not root's, or writable by "
                             "group or others";
  if (!isFolder) {
    return report.fail(check, detail,
                       advice("put a folder of root's that group and others may not write in "
                              "place of " +
                              stop));
  }
  report.fail(check, detail, command(ownedByRootAlone(stop)));
}

void checkFolder(const char* folder, Report& report) {
  const std::string check = std::string("folder ") + folder;
  host::FileStatus st;
  const int rc = host::describePath(folder, host::Links::describe, st);
  if (rc == -ENOENT) return checkAbsentFolder(check, folder, report);
  if ((rc == -EACCES || rc == -EPERM) && !report.asRoot()) return report.skip(check, folder);
  if (rc != 0) {
    return report.fail(check, folder + std::string(": ") + std::strerror(-rc),
                       advice("find out what keeps root from looking at it"));
  }
  const std::string f(folder);
  if (st.kind == host::FileKind::link) {
    return report.fail(check,
                       f + " is a link: no folder is made below it, and whoever may change the "
                           "link decides where root's files go",
                       advice("put a folder of root's (mkdir -m 755) in place of the link, and "
                              "move what it leads to into it"));
  }
  if (st.kind != host::FileKind::directory) {
    // Once it is gone, the helper makes the folder when it needs it.
    return report.fail(check, f + " is " + kindName(st.kind) + ", not a folder",
                       command("mv " + shellWord(f) + " " + shellWord(f + ".not-a-folder")));
  }
  if (const std::string problem = notRootOnly(st); !problem.empty()) {
    return report.fail(check,
                       f + " (" + ownership(st) + ") is " + problem +
                           ": the helper installs and writes nothing there",
                       command(ownedByRootAlone(f)));
  }
  report.ok(check, ownership(st));
}

void checkTemporaries(Report& report) {
  const char* check = "temporaries";
  std::vector<std::string> left;
  for (const char* folder : kDestinations) {
    // A folder that is there but cannot be listed would hide its temporaries.
    if (!report.asRoot() && host::exists(folder) && !host::listFolder(folder)) {
      return report.skip(check, folder);
    }
    for (const std::string& name : host::temporariesLeftBehind(folder)) {
      left.push_back(std::string(folder) + "/" + name);
    }
  }
  if (left.empty()) return report.ok(check, "none left in the folders the helper writes");
  std::string list;
  std::string removal = "rm -f --";
  for (const std::string& path : left) {
    list += (list.empty() ? "" : ", ") + path;
    removal += " " + shellWord(path);
  }
  report.warn(check, "left by a helper that was killed while it wrote: " + list,
              command(removal,
                      "or leave them: the next file the helper puts in such a folder removes "
                      "them"));
}

}  // namespace

void checkFolders(Report& report) {
  for (const char* folder : names::kPlatformFolders) checkFolder(folder, report);
  checkTemporaries(report);
}

}  // namespace doctor
