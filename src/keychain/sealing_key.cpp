#include "keychain/sealing_key.h"

#include <array>
#include <memory>

#include <sodium.h>

#include "host/fs/atomic_file.h"
#include "host/fs/files.h"
#include "host/fs/untrusted_file.h"
#include "host/proc/identity.h"

namespace keychain {
namespace {

// For this cipher libsodium uses a 32-byte key, a 24-byte nonce and a 16-byte tag, so sealing adds
// 40 bytes.
constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr unsigned kKeyFileMode = 0400;

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

StoreError readKey(const char* path, host::Secret& out) {
  host::RegularFile file;
  if (const int rc = host::openRegularFile(path, file); rc != 0) {
    return fromOpenRegular(-rc, StoreError::absent, StoreError::keyNotAKey);
  }
  // Ownership is judged before size, so a loose file of the wrong size reports looseKey.
  if (!privateToRoot(file.ownership)) return StoreError::looseKey;
  if (file.size != kKeySize) return StoreError::keyNotAKey;
  std::array<char, kKeySize> bytes{};
  // One byte more than a key must not be there: the file may have grown since it was opened.
  const bool ok = host::readExactly(file.fd, bytes.data(), kKeySize) && host::atEndOfFile(file.fd);
  if (ok) out = host::Secret(std::string_view(bytes.data(), kKeySize));
  host::wipeBytes(bytes.data(), bytes.size());
  return ok ? StoreError::none : StoreError::keyNotAKey;
}

StoreError loadOrMakeKey(const char* path, host::Secret& out, KeyFile& origin) {
  origin = KeyFile::found;
  // Only a missing file leads to a new key. An unusable one is reported and left in place, since
  // data sealed under an old key cannot be opened with a new one.
  if (const StoreError e = readKey(path, out); e != StoreError::absent) return e;
  if (const int rc = host::checkParentWritable(path); rc != 0) {
    return fromErrno(-rc, StoreError::failed);
  }
  std::array<unsigned char, kKeySize> key{};
  crypto_aead_xchacha20poly1305_ietf_keygen(key.data());
  const std::string_view bytes(reinterpret_cast<char*>(key.data()), key.size());
  // Losing the race to another maker is fine: its key is read below. The key read is this
  // call's own when it holds these bytes, whatever placeNewFile said (a failed sync of the
  // folder leaves the key in place).
  (void)host::placeNewFile(path, bytes, {host::rootUid(), 0, kKeyFileMode});
  const StoreError e = readKey(path, out);
  if (e == StoreError::none && sodium_memcmp(out.view().data(), key.data(), kKeySize) == 0) {
    origin = KeyFile::made;
  }
  host::wipeBytes(key.data(), key.size());
  // A file still absent after the attempt counts as a failure, not as a missing key.
  return e == StoreError::absent ? StoreError::failed : e;
}

std::string seal(const host::Secret& key, std::string_view plain, std::string_view context) {
  // Ten plain bytes give 24 + 10 + 16 = 50; the cipher writes its output and tag right behind the
  // nonce.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(nonce, kNonceSize);
  unsigned long long sealedSize = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceSize, &sealedSize, bytesOf(plain),
                                             plain.size(), bytesOf(context), context.size(),
                                             nullptr, nonce, bytesOf(key.view()));
  return out;
}

bool unseal(const host::Secret& key, std::string_view sealed, std::string_view context,
            host::Secret& out) {
  // Without this check the subtraction below would wrap around; exactly 40 bytes is valid and
  // holds an empty text.
  if (sealed.size() < kNonceSize + kTagSize) return false;
  const std::size_t size = sealed.size() - kNonceSize - kTagSize;
  auto plain = std::make_unique_for_overwrite<unsigned char[]>(size + 1);
  const unsigned char* nonce = bytesOf(sealed);
  unsigned long long plainSize = 0;
  const bool ok =
      crypto_aead_xchacha20poly1305_ietf_decrypt(
          plain.get(), &plainSize, nullptr, nonce + kNonceSize, sealed.size() - kNonceSize,
          bytesOf(context), context.size(), nonce, bytesOf(key.view())) == 0;
  // Set only once the tag has verified, so a failed call leaves the caller's secret unchanged.
  if (ok) out = host::Secret(std::string_view(reinterpret_cast<char*>(plain.get()), size));
  host::wipeBytes(plain.get(), size + 1);
  return ok;
}

}  // namespace keychain
