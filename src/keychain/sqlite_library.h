// SQLite, loaded by the first keychain store opened: linked into the helper, its relocated
// tables and libm would cost every command at start-up, and only the keychain commands use it.
#pragma once

#include <sqlite3.h>

#include "host/base/library_functions.h"

namespace keychain {

// The functions of SQLite the store uses.
// clang-format off
#define QUON_SQLITE_FUNCTIONS(X)                                                              \
  X(sqlite3_bind_blob64) X(sqlite3_bind_int64) X(sqlite3_bind_zeroblob) X(sqlite3_changes)    \
  X(sqlite3_busy_timeout) X(sqlite3_close) X(sqlite3_close_v2) X(sqlite3_column_blob)         \
  X(sqlite3_column_bytes) X(sqlite3_column_int64) X(sqlite3_column_type) X(sqlite3_db_config) \
  X(sqlite3_errstr) X(sqlite3_exec) X(sqlite3_extended_errcode) X(sqlite3_finalize)           \
  X(sqlite3_free) X(sqlite3_last_insert_rowid) X(sqlite3_open_v2) X(sqlite3_prepare_v2)       \
  X(sqlite3_serialize) X(sqlite3_step)
QUON_LIBRARY_FUNCTIONS(Sqlite, QUON_SQLITE_FUNCTIONS);
// clang-format on

// Loaded once; null when the library or any of these functions is missing.
[[nodiscard]] const Sqlite* sqlite();

}  // namespace keychain
