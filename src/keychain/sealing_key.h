// The key that seals item data, in a file of its own beside the store, and the sealing under
// it: XChaCha20-Poly1305 with a fresh random nonce for every seal, bound to a context so that
// sealed bytes moved elsewhere do not open.
#pragma once

#include <string>
#include <string_view>

#include "host/base/secret.h"
#include "keychain/store_error.h"

namespace keychain {

// The key at `path`: a regular file of exactly the key's size, not a link, root's and closed
// to group and others. `absent` when there is no key file, `looseKey` for one that is not
// root's alone, `keyNotAKey` for a link, another kind of file or a file of another size.
[[nodiscard]] StoreError readKey(const char* path, host::Secret& out);
// Whether the key was there or this call made it.
enum class KeyFile { found, made };
// The same, but when there is no key file one is made first: random bytes, owner root,
// 0400. When several processes make one at once, every one of them reads the first, and only
// the maker of that one learns KeyFile::made.
[[nodiscard]] StoreError loadOrMakeKey(const char* path, host::Secret& out, KeyFile& origin);

// Nonce, sealed bytes and tag.
[[nodiscard]] std::string seal(const host::Secret& key, std::string_view plain,
                               std::string_view context);
// False when the bytes were not sealed under this key and context, or were changed since.
[[nodiscard]] bool unseal(const host::Secret& key, std::string_view sealed,
                          std::string_view context, host::Secret& out);

}  // namespace keychain
