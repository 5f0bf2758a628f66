// Why a keychain store could not be used, and how the errors of the calls below it map to
// that.
#pragma once

#include "host/untrusted_file.h"

namespace keychain {

enum class StoreError {
  none = 0,
  absent,        // no store file
  notPermitted,  // the store or key may not be read or written by this user
  notOurs,       // not a store of ours: another file, another schema, damaged
  badKey,        // the key file is missing, has the wrong size or does not open the store
  busy,          // other writers held the store for longer than the wait allows
  failed,        // anything else (full disk, I/O error)
};

// The error of a failed file call, from its errno; `missing` is what a missing file means.
[[nodiscard]] StoreError fromErrno(int error, StoreError missing);
// The same for host::openRegularFile, which fails for a link or for anything but a regular
// file too: such a file is not ours.
[[nodiscard]] StoreError fromOpenRegular(int error, StoreError missing);

// Whether a store, key or journal file may be ours: root's, and neither readable nor writable
// by group or others. A looser one may have been read or planted, so it is never used.
[[nodiscard]] bool privateToRoot(const host::FileOwnership& ownership);

}  // namespace keychain
