// Syncs of the folders whose entries a command changed. A command that changes several entries
// of one folder (removes two lists from it, or rewrites both) syncs that folder once, before it
// ends, rather than after every change.
#pragma once

#include <vector>

#include "host/base/fd.h"
#include "host/base/system_types.h"

namespace host {

// While one is alive, syncFolderLater() only notes the folder; flush() syncs each noted folder
// once. One at a time: the dispatcher holds it around a command body.
class DeferredFolderSyncs {
 public:
  DeferredFolderSyncs();
  DeferredFolderSyncs(const DeferredFolderSyncs&) = delete;
  DeferredFolderSyncs& operator=(const DeferredFolderSyncs&) = delete;
  // Flushes what is still noted.
  ~DeferredFolderSyncs();

  // Syncs every noted folder that is still there (a removed one needs no sync: its parent
  // does) and forgets them. False when a sync failed.
  [[nodiscard]] bool flush();

  void note(const Fd& dir);

 private:
  struct Noted {
    DeviceNumber dev;
    InodeNumber ino;
    Fd dir;
  };
  std::vector<Noted> folders_;
};

// Makes the entries of the open folder `dir` durable: at the flush of the DeferredFolderSyncs
// alive, or at once when there is none. Its callers, removals and rewrites, report no failure
// of their own either.
void syncFolderLater(const Fd& dir);

// Syncs now what the DeferredFolderSyncs alive has noted: for a process that ends without
// returning to the code that holds it (a forked worker).
void flushFolderSyncs();

}  // namespace host
