// Each row's rights, applied in a forked child over a scratch root: what the command does
// works, and everything else a command could do to files elsewhere is refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch/command_table.h"
#include "host/confine/path_rules.h"
#include "temp_dir.h"

namespace dispatch {
namespace {

const std::set<std::string_view> kInProcess = {
    "createSupportFolder", "fileChecks",  "del-oldstartup", "users",    "show",      "hide",
    "remote-access",       "copystartup", "del-users",      "keychain", "delvpnkey", "uninstall"};

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

void makeFolders(const std::string& path) {
  std::string sofar;
  std::size_t at = 1;
  for (;;) {
    const std::size_t slash = path.find('/', at);
    sofar = path.substr(0, slash);
    (void)::mkdir(sofar.c_str(), 0755);
    if (slash == std::string::npos) return;
    at = slash + 1;
  }
}

void makeFile(const std::string& path) {
  makeFolders(parentOf(path));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

bool named(const Rights& rights, const std::string& path) {
  for (Paths paths : {rights.reads, rights.writes, rights.creates, rights.removes}) {
    if (std::find(paths.begin(), paths.end(), path) != paths.end()) return true;
  }
  return false;
}

// An entry the row uses, made before the rules: "X/", or "X" where the row names "X/" too, a
// folder with a file in it.
void makeEntry(const std::string& root, const Rights& rights, std::string_view path) {
  if (path.ends_with('/')) {
    makeFile(root + std::string(path) + "inner");
  } else if (named(rights, std::string(path) + "/")) {
    makeFile(root + std::string(path) + "/inner");
  } else {
    makeFile(root + std::string(path));
  }
}

bool removes(const Rights& rights, std::string_view path) {
  return std::find(rights.removes.begin(), rights.removes.end(), path) != rights.removes.end();
}

bool isFolderInRow(std::string_view path, Paths creates) {
  return std::any_of(creates.begin(), creates.end(), [&](std::string_view other) {
    return other.size() > path.size() && other.starts_with(path) && other[path.size()] == '/';
  });
}

// What the child found: one line a failed step.
std::string runConfined(const std::string& root, const Rights& rights) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    auto expect = [&](bool ok, const std::string& what) {
      if (!ok) report += what + ": " + std::strerror(errno) + "\n";
    };
    auto refused = [&](int rc, const std::string& what) {
      if (rc == 0 || errno != EACCES) report += what + " was not refused\n";
    };
    host::LandlockRuleset ruleset;
    const host::PathRights paths{rights.reads, rights.writes, rights.creates, rights.removes};
    expect(host::addPathRules(ruleset, paths, root) == 0, "rules");
    expect(ruleset.restrictSelf() == host::Restriction::enforced, "restrict");
    for (std::string_view p : rights.reads) {
      const std::string full = root + std::string(p) + (p.ends_with('/') ? "inner" : "");
      const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
      expect(fd >= 0, "read " + full);
      if (fd >= 0) ::close(fd);
    }
    for (std::string_view p : rights.writes) {
      const std::string full = root + std::string(p) + (p.ends_with('/') ? "inner" : "");
      const int fd = ::open(full.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      expect(fd >= 0, "write " + full);
      if (fd >= 0) ::close(fd);
    }
    std::vector<std::string_view> creates(rights.creates.begin(), rights.creates.end());
    std::sort(creates.begin(), creates.end(),
              [](std::string_view a, std::string_view b) { return a.size() < b.size(); });
    for (std::string_view p : creates) {
      std::string full = root + std::string(p);
      if (p.ends_with('/')) full += "new";
      if (isFolderInRow(p, rights.creates)) {
        expect(::mkdir(full.c_str(), 0755) == 0 || errno == EEXIST, "mkdir " + full);
        continue;
      }
      // A file the row replaces: a new one beside it, renamed over it. One it only makes where
      // none is: made, or made beside the one there.
      struct stat st {};
      const bool there = ::lstat(full.c_str(), &st) == 0;
      const std::string fresh = there ? full + ".new" : full;
      const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      expect(fd >= 0, "create " + fresh);
      if (fd >= 0) ::close(fd);
      if (there && removes(rights, p)) {
        expect(::rename(fresh.c_str(), full.c_str()) == 0, "rename over " + full);
      }
    }
    std::vector<std::string_view> removes(rights.removes.begin(), rights.removes.end());
    std::sort(removes.begin(), removes.end(),
              [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    for (std::string_view p : removes) {
      const std::string full = root + std::string(p);
      if (p.ends_with('/')) {
        expect(::unlink((full + "inner").c_str()) == 0 || errno == ENOENT, "unlink in " + full);
        continue;
      }
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) continue;
      const int rc = S_ISDIR(st.st_mode) ? ::rmdir(full.c_str()) : ::unlink(full.c_str());
      expect(rc == 0, "remove " + full);
    }
    // Elsewhere: a file beside the rows' own folders, and a folder no row's folder holds.
    // (Removing a folder takes the right to remove folders below the one that holds it: the
    // rows that remove /etc/ppp may remove an empty folder elsewhere in /etc.)
    const std::string file = root + "/etc/shadow";
    const std::string folder = root + "/srv/other";
    refused(::open(file.c_str(), O_RDONLY | O_CLOEXEC) < 0 ? -1 : 0, "read elsewhere");
    refused(::open(file.c_str(), O_WRONLY | O_CLOEXEC) < 0 ? -1 : 0, "write elsewhere");
    refused(::unlink(file.c_str()), "unlink elsewhere");
    refused(::rmdir(folder.c_str()), "rmdir elsewhere");
    refused(::mkdir((root + "/srv/new").c_str(), 0755), "mkdir elsewhere");
    refused(::rename(file.c_str(), (root + "/etc/moved").c_str()), "rename elsewhere");
    refused(::link(file.c_str(), (root + "/etc/linked").c_str()), "link elsewhere");
    refused(::open((root + "/etc/made").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600) < 0 ? -1 : 0,
            "create elsewhere");
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) report += "the child died\n";
  return report;
}

TEST(RowConfinement, EachRowMayDoItsJobAndNothingElse) {
  if (host::landlockAbi() < 2) GTEST_SKIP() << "this kernel has no Landlock with renames";
  for (const Command& c : kCommands) {
    if (!kInProcess.contains(c.word)) continue;
    SCOPED_TRACE(c.word);
    testing_support::TempDir dir;
    const std::string& root = dir.path();
    // What a new system has, and the platform's folders, as a command finds them.
    for (const char* folder : {"/srv/other", "/etc", "/tmp", "/var/db", "/Library/Keychains",
                               "/Library/Preferences/SystemConfiguration", "/Library/LaunchDaemons",
                               "/Library/Application Support"}) {
      makeFolders(root + folder);
    }
    makeFile(root + "/etc/shadow");
    for (Paths paths : {c.rights.reads, c.rights.writes, c.rights.removes}) {
      for (std::string_view p : paths) makeEntry(root, c.rights, p);
    }
    EXPECT_EQ(runConfined(root, c.rights), "");
  }
}

}  // namespace
}  // namespace dispatch
