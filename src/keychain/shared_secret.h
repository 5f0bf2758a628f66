// The shared-secret item of the System keychain, and deletion of generic passwords.
#pragma once

#include <string_view>

#include "keychain/keychain_api.h"

namespace keychain {

// Set by the last pass of openAccessToAllApplications when it rewrote an ACL.
extern bool aclChanged;

// Creates the shared-secret item, or replaces only its data, and leaves no ACL of it with an
// application list. Every answer of the keychain is ignored.
void storeSharedSecret(std::string_view secret);
// True only when an item of the service was found and deleted.
[[nodiscard]] bool deleteGenericPasswordForService(std::string_view service);

// A new generic password in the session's keychain, its ACLs opened; the label also describes
// its access.
void createSharedSecretItem(Session& keychain, std::string_view secret, std::string_view account,
                            std::string_view service, std::string_view label);
// Rewrites every ACL of the access object that has an application list, even an empty one,
// to have none; returns the access object it was given.
Access openAccessToAllApplications(Access access);

}  // namespace keychain
