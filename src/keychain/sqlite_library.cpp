#include "keychain/sqlite_library.h"

#include <optional>

#include "host/shared_library.h"

namespace keychain {

const Sqlite* sqlite() {
  static const std::optional<Sqlite> loaded = []() -> std::optional<Sqlite> {
    const host::SharedLibrary so(QUON_LIBSQLITE_SONAME);
    Sqlite l{};
#define QUON_BIND(name) so.bind(#name, l.name)
    const bool complete = QUON_BIND(sqlite3_bind_blob64) && QUON_BIND(sqlite3_bind_int64) &&
                          QUON_BIND(sqlite3_bind_zeroblob) && QUON_BIND(sqlite3_busy_timeout) &&
                          QUON_BIND(sqlite3_close) && QUON_BIND(sqlite3_close_v2) &&
                          QUON_BIND(sqlite3_column_blob) && QUON_BIND(sqlite3_column_bytes) &&
                          QUON_BIND(sqlite3_column_int64) && QUON_BIND(sqlite3_db_config) &&
                          QUON_BIND(sqlite3_exec) && QUON_BIND(sqlite3_extended_errcode) &&
                          QUON_BIND(sqlite3_finalize) && QUON_BIND(sqlite3_free) &&
                          QUON_BIND(sqlite3_last_insert_rowid) && QUON_BIND(sqlite3_open_v2) &&
                          QUON_BIND(sqlite3_prepare_v2) && QUON_BIND(sqlite3_serialize) &&
                          QUON_BIND(sqlite3_step);
#undef QUON_BIND
    return complete ? std::optional<Sqlite>(l) : std::nullopt;
  }();
  return loaded ? &*loaded : nullptr;
}

}  // namespace keychain
