// SQLite, loaded by the first keychain store opened: linked into the helper, its relocated
// tables and libm would cost every command at start-up, and only the keychain commands use it.
#pragma once

#include <sqlite3.h>

namespace keychain {

// The functions of SQLite the store uses, each named as in the library.
struct Sqlite {
  decltype(&::sqlite3_bind_blob64) sqlite3_bind_blob64;
  decltype(&::sqlite3_bind_int64) sqlite3_bind_int64;
  decltype(&::sqlite3_bind_zeroblob) sqlite3_bind_zeroblob;
  decltype(&::sqlite3_busy_timeout) sqlite3_busy_timeout;
  decltype(&::sqlite3_close) sqlite3_close;
  decltype(&::sqlite3_close_v2) sqlite3_close_v2;
  decltype(&::sqlite3_column_blob) sqlite3_column_blob;
  decltype(&::sqlite3_column_bytes) sqlite3_column_bytes;
  decltype(&::sqlite3_column_int64) sqlite3_column_int64;
  decltype(&::sqlite3_db_config) sqlite3_db_config;
  decltype(&::sqlite3_exec) sqlite3_exec;
  decltype(&::sqlite3_extended_errcode) sqlite3_extended_errcode;
  decltype(&::sqlite3_finalize) sqlite3_finalize;
  decltype(&::sqlite3_free) sqlite3_free;
  decltype(&::sqlite3_last_insert_rowid) sqlite3_last_insert_rowid;
  decltype(&::sqlite3_open_v2) sqlite3_open_v2;
  decltype(&::sqlite3_prepare_v2) sqlite3_prepare_v2;
  decltype(&::sqlite3_serialize) sqlite3_serialize;
  decltype(&::sqlite3_step) sqlite3_step;
};

// Loaded once; null when the library or any of these functions is missing.
[[nodiscard]] const Sqlite* sqlite();

}  // namespace keychain
