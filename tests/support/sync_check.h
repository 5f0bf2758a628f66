// The power-cut rules, checked on a trace of `strace -f -y` of one run of the helper. A file
// system keeps across a power cut only what was synced, so before a command ends:
//
//  - no rename or link publishes a file whose data was written since it was last synced;
//  - every folder whose entries changed (a file or folder made, linked, renamed or removed
//    there) was synced after its last change; a folder that was itself removed needs none,
//    its parent does;
//  - every file written in place was synced after its last write.
//
// Only what happens under the durable roots counts: an entry under /etc, /Library or /var/db
// (its folder may be "/" or "/var", which must then be synced too), a file there. Every
// process the helper forks is followed; a process that execs another program (a tool, the
// enrolment tool) is not the helper's any more, and what it does afterwards is ignored.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox.h"

namespace e2e {

struct SyncBreach {
  enum class Kind {
    publishedUnsynced,  // a rename or link published data written since its last sync
    folderUnsynced,     // a folder's entries changed after its last sync
    dataUnsynced,       // a file was written after its last sync
  };
  Kind kind;
  std::string path;  // what was published, the folder, or the file
  std::string call;  // the trace line of the change that is not durable
  bool operator==(const SyncBreach&) const = default;
};
std::ostream& operator<<(std::ostream& out, const SyncBreach& breach);

struct SyncReport {
  std::vector<SyncBreach> breaches;
  int changes = 0;                   // successful changes under the roots
  std::map<std::string, int> syncs;  // successful fsync/fdatasync calls by path
};

// Checks a trace of `strace -f -y` (with or without the process ids of -f) against the rules.
// A sync counts only after the changes that ended before it began; sync() and syncfs() count
// for everything; sync_file_range() only starts a write-out and counts for nothing.
[[nodiscard]] SyncReport checkSyncs(std::string_view trace);

// Options for a run of the helper traced for checkSyncs() into `traceFile` (a path inside the
// sandbox, in a folder the front-end's user may write: strace opens it as the real user).
[[nodiscard]] RunOptions syncTraced(const std::string& traceFile, RunOptions o = {});

}  // namespace e2e
