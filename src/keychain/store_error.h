// Why a keychain store could not be used, and how the errors of the calls below it map to
// that.
#pragma once

#include "host/fs/untrusted_file.h"

namespace keychain {

enum class StoreError {
  none = 0,
  absent,          // no store file
  notPermitted,    // the store or key may not be read or written by this user
  readOnly,        // the store, or a folder a new store or key would go into, cannot be written
  notOurs,         // not a store of ours: another file, another schema, damaged
  notRegular,      // a link, a folder or another kind of file at the store's path
  looseStore,      // the store is not root's, or group or others may read or write it
  foreignJournal,  // the journal beside the store is not root's alone, or not a regular file
  writeAheadLog,   // a write-ahead log beside the store, which SQLite would fold into it
  unsafeFolder,    // a folder a new store or key would go into cannot be used or made
  keyAbsent,       // no key file beside an existing store
  looseKey,        // the key is not root's, or group or others may read or write it
  keyNotAKey,      // the key is a link, not a regular file, or not of a key's size
  badKey,          // the key does not open the store
  busy,            // other writers held the store for longer than the wait allows
  failed,          // anything else (full disk, I/O error)
};

// The error of a failed file call, from its errno; `missing` is what a missing file means.
[[nodiscard]] StoreError fromErrno(int error, StoreError missing);
// The same for host::openRegularFile, which fails for a link or for anything but a regular
// file too: then `notRegular`.
[[nodiscard]] StoreError fromOpenRegular(int error, StoreError missing, StoreError notRegular);

// Whether a store, key or journal file may be ours: root's, and neither readable nor writable
// by group or others. A looser one may have been read or planted, so it is never used.
[[nodiscard]] bool privateToRoot(const host::FileOwnership& ownership);

}  // namespace keychain
