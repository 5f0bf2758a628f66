/*
 * Wraps SQLite's C calls so that handles free themselves and errors collect in one place. A
 * Statement remembers a failed prepare or bind, which lets callers chain binds and check only the
 * final step. Each call goes through the function table from sq(), so the library must have loaded
 * before anything here runs.
 */
#include "keychain/sqlite_handles.h"

namespace keychain {

const Sqlite& sq() { return *sqlite(); }

// sqlite3_close refuses while statements are unfinalized, so they must be destroyed before their
// connection.
void CloseConnection::operator()(sqlite3* db) const { (void)sq().sqlite3_close(db); }
void Finalize::operator()(sqlite3_stmt* stmt) const { (void)sq().sqlite3_finalize(stmt); }
void FreeImage::operator()(unsigned char* image) const { sq().sqlite3_free(image); }

Statement::Statement(sqlite3* db, const char* sql, int* failure) : failure_(failure) {
  sqlite3_stmt* raw = nullptr;
  ok_ = sq().sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) == SQLITE_OK;
  stmt_.reset(raw);
  // SQL holding only blanks or a comment prepares successfully but yields no statement.
  ok_ = ok_ && stmt_ != nullptr;
}

// SQLITE_STATIC means SQLite keeps the pointer without copying, so the bytes must outlive the last
// step.
Statement& Statement::bind(int i, std::string_view bytes) {
  // A null pointer would bind SQL NULL, not an empty blob.
  ok_ = ok_ && (bytes.empty() ? sq().sqlite3_bind_zeroblob(stmt_.get(), i, 0)
                              : sq().sqlite3_bind_blob64(stmt_.get(), i, bytes.data(), bytes.size(),
                                                         SQLITE_STATIC)) == SQLITE_OK;
  return *this;
}

Statement& Statement::bind(int i, int64_t value) {
  ok_ = ok_ && sq().sqlite3_bind_int64(stmt_.get(), i, value) == SQLITE_OK;
  return *this;
}

int Statement::step() {
  const int rc = ok_ ? sq().sqlite3_step(stmt_.get()) : SQLITE_ERROR;
  if (failure_ != nullptr && rc != SQLITE_ROW && rc != SQLITE_DONE) *failure_ = rc;
  return rc;
}

// The view points into SQLite's memory and ends with the next step or the statement; copy it to
// keep it.
std::string_view Statement::blob(int col) const {
  const void* p = sq().sqlite3_column_blob(stmt_.get(), col);
  const int n = sq().sqlite3_column_bytes(stmt_.get(), col);
  return p == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(p), n);
}

int64_t Statement::integer(int col) const { return sq().sqlite3_column_int64(stmt_.get(), col); }

bool Statement::isNull(int col) const {
  return sq().sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL;
}

bool execSql(sqlite3* db, const char* sql) {
  return sq().sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

Savepoint::~Savepoint() {
  // ROLLBACK TO undoes the changes but leaves the savepoint on the stack; RELEASE then removes it.
  if (open_) (void)(execSql(db_, "ROLLBACK TO op") && execSql(db_, "RELEASE op"));
}

bool Savepoint::release() {
  if (!open_) return false;
  open_ = false;
  return execSql(db_, "RELEASE op");
}

StoreError fromSqlite(int rc) {
  // Extended codes keep the primary code in the low byte: 517 (SQLITE_BUSY_SNAPSHOT) is 2 * 256 +
  // 5, and 5 is SQLITE_BUSY.
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return StoreError::busy;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
      return StoreError::notOurs;
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return StoreError::notPermitted;
    // Root may write any file, so a store it opens read-only lies on a read-only file system
    // (or is immutable).
    case SQLITE_READONLY:
      return StoreError::readOnly;
    default:
      return StoreError::failed;
  }
}

}  // namespace keychain
