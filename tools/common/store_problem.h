// Why a keychain store could not be used, as one line for an administrator: the path and the
// cause, with the owner and mode where those are the cause.
#pragma once

#include <string>

#include "keychain/store.h"

namespace tools {

[[nodiscard]] std::string storeProblem(keychain::StoreError error,
                                       const keychain::StorePaths& paths);

}  // namespace tools
