// The shared-secret item of the System keychain, and deletion of generic passwords.
#pragma once

#include <string_view>

namespace keychain {

void storeSharedSecret(std::string_view secret);
// True only when an item of the service was found and deleted.
[[nodiscard]] bool deleteGenericPasswordForService(std::string_view service);

}  // namespace keychain
