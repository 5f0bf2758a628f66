/*
 * Feeds hand-written strace text to checkSyncs() and compares the report with what is expected; no
 * tracer or helper runs here. Shared fragments describe the steps of one install, and cat()
 * strings them together in the order a case needs, so leaving out or moving a fragment is what
 * provokes a breach. The first test walks a table of traces and compares breach kinds and paths.
 * The second takes one trace without breaches and checks the sync counts per path and the number
 * of changes.
 */
#include "sync_check.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace e2e {
namespace {

using Kind = SyncBreach::Kind;

// The copy of an install into /etc/ppp, up to its rename; each case adds what follows.
constexpr const char* kCopied =
    "openat(4</etc/ppp>, \".quon-A.tmp\", O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0600)"
    " = 5</etc/ppp/.quon-A.tmp>\n"
    "copy_file_range(3</tmp/users.plist>, NULL, 5</etc/ppp/.quon-A.tmp>, NULL, 24, 0) = 24\n";
// Clears the temporary file's unsynced data, so it has to stand before kRenamed: the rename is
// judged by what is unsynced at that moment, and a later sync does not take the breach back.
constexpr const char* kSynced = "fsync(5</etc/ppp/.quon-A.tmp>) = 0\n";
// Both names lie in /etc/ppp, so the rename leaves just that one folder to be synced.
constexpr const char* kRenamed =
    "renameat(4</etc/ppp>, \".quon-A.tmp\", 4</etc/ppp>, \"users.plist\") = 0\n";
// Settles only the entry changes ahead of it in the trace; a removal added after it makes /etc/ppp
// pending again.
constexpr const char* kFolderSynced = "fsync(4</etc/ppp>) = 0\n";
// Lies under the durable root /Library. The cases write it under its own name, without a rename,
// so only its folder's and its own syncs matter.
constexpr const char* kJournal = "/Library/Keychains/System.keychain-journal";

// Adds no separator: every part must end with its own newline, or two calls would run together on
// one line and be parsed as one.
std::string cat(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& p : parts) out += p;
  return out;
}

// Each case gets its own checkSyncs() call and so starts with no known paths: a file counts as
// already there only if an earlier line of the same trace shows it.
TEST(CheckSyncs, FindsEveryKindOfBreach) {
  struct Case {
    const char* name;
    std::string trace;
    // Order is free, since both sides are sorted before they are compared.
    std::vector<std::pair<Kind, std::string>> breaches;
  };
  const std::string journal = kJournal;
  // O_CREAT without O_EXCL does not tell whether the file was made. The checker takes it as new
  // unless the trace has shown the path before, so this same line yields a folder breach in one
  // case and none after a successful newfstatat.
  const std::string openJournal = "openat(AT_FDCWD</>, \"" + journal +
                                  "\", O_RDWR|O_CREAT|O_NOFOLLOW|O_CLOEXEC, 0644) = 5<" + journal +
                                  ">\n";
  // The empty string followed by dots is how strace prints data under -s 0; the file is known from
  // the path after the descriptor, not from the data.
  const std::string journalWritten = "pwrite64(5<" + journal + ">, \"\"..., 512, 0) = 512\n";
  // Syncs the file but not its folder, so a newly made journal still leaves /Library/Keychains
  // pending.
  const std::string journalSynced = "fdatasync(5<" + journal + ">) = 0\n";
  const Case cases[] = {
      {"an install, clean", cat({kCopied, kSynced, kRenamed, kFolderSynced}), {}},
      {"renamed before its data was synced",
       cat({kCopied, kRenamed, kFolderSynced}),
       {{Kind::publishedUnsynced, "/etc/ppp/users.plist"}}},
      {"linked before its data was synced",
       cat({kCopied,
            "linkat(4</etc/ppp>, \".quon-A.tmp\", 4</etc/ppp>, \"users.plist\", 0) = 0\n"
            "unlinkat(4</etc/ppp>, \".quon-A.tmp\", 0) = 0\n",
            kFolderSynced}),
       {{Kind::publishedUnsynced, "/etc/ppp/users.plist"}}},
      {"sync_file_range only starts the write-out",
       cat({kCopied, "sync_file_range(5</etc/ppp/.quon-A.tmp>, 0, 24, SYNC_FILE_RANGE_WRITE) = 0\n",
            kRenamed, kFolderSynced}),
       {{Kind::publishedUnsynced, "/etc/ppp/users.plist"}}},
      {"a failed sync counts for nothing",
       cat({kCopied, kSynced, kRenamed, "fsync(4</etc/ppp>) = -1 EIO (Input/output error)\n"}),
       {{Kind::folderUnsynced, "/etc/ppp"}}},
      {"the folder is never synced after the rename",
       cat({kCopied, kSynced, kRenamed}),
       {{Kind::folderUnsynced, "/etc/ppp"}}},
      {"the folder is synced before its last change",
       cat({kCopied, kSynced, kRenamed, kFolderSynced,
            "unlinkat(4</etc/ppp>, \"chap-secrets\", 0) = 0\n"}),
       {{Kind::folderUnsynced, "/etc/ppp"}}},
      {"a sync that began before the change returned",
       "10 unlinkat(3</etc>, \"ppp\", AT_REMOVEDIR <unfinished ...>\n"
       "11 fsync(4</etc> <unfinished ...>\n"
       "10 <... unlinkat resumed>) = 0\n"
       "11 <... fsync resumed>) = 0\n",
       {{Kind::folderUnsynced, "/etc"}}},
      {"a removed tree, its parent synced once",
       "unlinkat(5</etc/ppp/a>, \"f\", 0) = 0\n"
       "unlinkat(4</etc/ppp>, \"a\", AT_REMOVEDIR) = 0\n"
       "unlinkat(4</etc/ppp>, \"users.plist\", 0) = 0\n"
       "unlinkat(3</etc>, \"ppp\", AT_REMOVEDIR) = 0\n"
       "fsync(3</etc>) = 0\n",
       {}},
      {"a removed tree, its parent never synced",
       "unlinkat(4</etc/ppp>, \"users.plist\", 0) = 0\n"
       "unlinkat(AT_FDCWD</>, \"/etc/ppp\", AT_REMOVEDIR) = 0\n",
       {{Kind::folderUnsynced, "/etc"}}},
      {"made folders, the top one's parent ('/') never synced",
       "mkdirat(3</>, \"Library\", 0755) = 0\n"
       "openat(3</>, \"Library\", O_RDONLY|O_NOFOLLOW|O_CLOEXEC|O_DIRECTORY) = 4</Library>\n"
       "mkdirat(4</Library>, \"Application Support\", 0755) = 0\n"
       "fsync(4</Library>) = 0\n",
       {{Kind::folderUnsynced, "/"}}},
      {"a file that O_CREAT made, its folder never synced",
       cat({openJournal, journalWritten, journalSynced}),
       {{Kind::folderUnsynced, "/Library/Keychains"}}},
      {"an O_CREAT open of a file known to be there makes nothing",
       cat({"newfstatat(AT_FDCWD</>, \"" + journal + "\", {st_mode=S_IFREG|0600, ...}, 0) = 0\n",
            openJournal, journalWritten, journalSynced}),
       {}},
      {"written in place and never synced",
       "pwrite64(5</Library/Keychains/System.keychain>, \"\"..., 4096, 0) = 4096\n",
       {{Kind::dataUnsynced, "/Library/Keychains/System.keychain"}}},
      {"a mode changed in place and never synced",
       "fchmod(5</etc/ppp/users.plist>, 0600) = 0\n",
       {{Kind::dataUnsynced, "/etc/ppp/users.plist"}}},
      {"an owner changed by path and never synced",
       "fchownat(4</etc/ppp>, \"users.plist\", 0, 0, 0) = 0\n",
       {{Kind::dataUnsynced, "/etc/ppp/users.plist"}}},
      {"a mode changed, then synced",
       "fchmod(5</etc/ppp/users.plist>, 0644) = 0\nfsync(5</etc/ppp/users.plist>) = 0\n",
       {}},
      {"syncfs counts for every file and folder",
       cat({kCopied, "syncfs(5</etc/ppp/.quon-A.tmp>) = 0\n", kRenamed,
            "syncfs(4</etc/ppp>) = 0\n"}),
       {}},
      {"escaped names: \" in a quoted name, > in a -y path",
       "openat(4</Library/Application Support/Quon>, \"x\\\"y>.tmp\", O_WRONLY|O_CREAT|O_EXCL)"
       " = 5</Library/Application Support/Quon/x\"y\\76.tmp>\n"
       "write(5</Library/Application Support/Quon/x\"y\\76.tmp>, \"\"..., 3) = 3\n"
       "renameat(4</Library/Application Support/Quon>, \"x\\\"y>.tmp\", 4</Library/Application "
       "Support/Quon>, \"lastVersion.txt\") = 0\n"
       "fsync(4</Library/Application Support/Quon>) = 0\n",
       {{Kind::publishedUnsynced, "/Library/Application Support/Quon/lastVersion.txt"}}},
      {"a forked worker's changes count",
       "10 execve(\"/opt/quon/quon-helper\", [\"/opt/quon/quon-helper\"], 0x7ffc /* 1 var */) = 0\n"
       "10 clone(child_stack=NULL, flags=SIGCHLD) = 11\n"
       "11 unlinkat(3</Library/LaunchDaemons>, \"com.brindlex.ppp.l2tp.plist\", 0) = 0\n",
       {{Kind::folderUnsynced, "/Library/LaunchDaemons"}}},
      {"what a program the helper exec'd does is not the helper's",
       "10 execve(\"/opt/quon/quon-helper\", [\"/opt/quon/quon-helper\"], 0x7ffc /* 1 var */) = 0\n"
       "10 vfork( <unfinished ...>\n"
       "11 execve(\"/bin/launchctl\", [\"/bin/launchctl\"], 0x7ffc /* 1 var */ <unfinished ...>\n"
       "10 <... vfork resumed>) = 11\n"
       "11 <... execve resumed>) = 0\n"
       "11 unlinkat(AT_FDCWD</>, \"/etc/ppp/users.plist\", 0) = 0\n",
       {}},
      {"changes outside /etc, /Library and /var/db",
       "unlinkat(3</tmp>, \"users.plist\", 0) = 0\n"
       "write(1</run/quon-test/out>, \"\"..., 3) = 3\n"
       "mkdirat(3</var>, \"lib\", 0755) = 0\n",
       {}},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, as all cases share the same assertions.
    SCOPED_TRACE(c.name);
    const SyncReport report = checkSyncs(c.trace);
    std::vector<std::pair<Kind, std::string>> found;
    // The call text is left out of the comparison, so the table need not repeat trace lines; it is
    // only checked for being present below.
    for (const SyncBreach& b : report.breaches) found.emplace_back(b.kind, b.path);
    // Sorting removes the order of reporting but keeps duplicates, so one fault reported twice
    // still fails the case.
    std::sort(found.begin(), found.end());
    std::vector<std::pair<Kind, std::string>> expected = c.breaches;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    for (const SyncBreach& b : report.breaches) EXPECT_NE(b.call, "") << b;
  }
}

// What the table of commands leans on besides the breaches: syncs counted by path, and no
// change missed for want of a parse.
TEST(CheckSyncs, CountsTheSyncsOfEachPathAndTheChanges) {
  // The folder is synced twice because the removal comes after the first sync. The rename touches
  // two entries but counts as one change, and syncs add none.
  const SyncReport report =
      checkSyncs(cat({kCopied, kSynced, kRenamed, kFolderSynced,
                      "unlinkat(4</etc/ppp>, \"chap-secrets\", 0) = 0\n", kFolderSynced}));
  EXPECT_EQ(report.breaches, std::vector<SyncBreach>{});
  // Syncs are counted under the path at the time of the call: the later rename does not carry the
  // temporary file's count over to users.plist.
  EXPECT_EQ(report.syncs,
            (std::map<std::string, int>{{"/etc/ppp", 2}, {"/etc/ppp/.quon-A.tmp", 1}}));
  // The create, the copy, the rename and the removal.
  EXPECT_EQ(report.changes, 4);
}

}  // namespace
}  // namespace e2e
