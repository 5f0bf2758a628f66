#include "keychain/shared_secret.h"

namespace keychain {

void storeSharedSecret(std::string_view) {}
bool deleteGenericPasswordForService(std::string_view) { return true; }

}  // namespace keychain
