/*
 * Turns errno values into store errors and judges file ownership. The mapping for opening regular
 * files picks out the codes that mean a wrong kind of file and hands the rest to the general one.
 */
#include "keychain/store_error.h"

#include <cerrno>

namespace keychain {

StoreError fromErrno(int error, StoreError missing) {
  switch (error) {
    case ENOENT:
      return missing;
    case EACCES:
    case EPERM:
      return StoreError::notPermitted;
    case EROFS:
      return StoreError::readOnly;
    default:
      return StoreError::failed;
  }
}

StoreError fromOpenRegular(int error, StoreError missing, StoreError notRegular) {
  switch (error) {
    case ELOOP:
    case EISDIR:
    case EBADFD:
      return notRegular;
    default:
      return fromErrno(error, missing);
  }
}

bool privateToRoot(const host::FileOwnership& ownership) {
  // 077 masks the group and other bits: 0600 passes, 0640 leaves 040 and fails.
  return ownership.owner == 0 && (ownership.permissions & 077) == 0;
}

}  // namespace keychain
