/*
 * Fetches SQLite's functions at run time by the library's soname.
 */
#include "keychain/sqlite_library.h"

namespace keychain {

const Sqlite* sqlite() { return host::loadFunctions<Sqlite>(QUON_LIBSQLITE_SONAME); }

}  // namespace keychain
