// What a command takes from the system before it confines itself: once confined it can no
// longer load a library, read the account and group lists, or load a converter module.
#pragma once

namespace host {

struct Preparation {
  bool propertyLists = false;  // libplist, and the converters of the common encodings
  bool bus = false;            // libsystemd
  bool identities = false;     // the ids of "root" and "wheel"
};

// Loads and resolves what `needs` names, now. False when a library could not be loaded; its
// users then find it absent, as they would have without the preparation. (SQLite is the
// keychain's: keychain::sqlite() loads it.)
[[nodiscard]] bool prepare(const Preparation& needs);

}  // namespace host
