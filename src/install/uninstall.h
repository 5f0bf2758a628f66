// Removal of everything the other commands installed.
#pragma once

namespace install {

// False when the shared-secret item was not found or could not be deleted.
[[nodiscard]] bool uninstall();

}  // namespace install
