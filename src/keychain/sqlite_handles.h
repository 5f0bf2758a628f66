// SQLite as the store uses it: owned connections, statements and images, one statement that
// binds and reads blobs and integers, savepoints, and SQLite's result codes as store errors.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "keychain/sqlite_library.h"
#include "keychain/store_error.h"

namespace keychain {

// Only reached once the library was found loaded (Store::open checks).
[[nodiscard]] const Sqlite& sq();

struct CloseConnection {
  void operator()(sqlite3* db) const;
};
struct Finalize {
  void operator()(sqlite3_stmt* stmt) const;
};
struct FreeImage {
  void operator()(unsigned char* image) const;
};
using Db = std::unique_ptr<sqlite3, CloseConnection>;
using Stmt = std::unique_ptr<sqlite3_stmt, Finalize>;
using Image = std::unique_ptr<unsigned char, FreeImage>;

// One prepared statement; a failed prepare or bind makes every later step fail. A step that
// fails puts its result code into `failure`, when given.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql, int* failure = nullptr);
  Statement& bind(int i, std::string_view bytes);
  Statement& bind(int i, int64_t value);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  [[nodiscard]] int step();
  [[nodiscard]] bool run() { return step() == SQLITE_DONE; }
  [[nodiscard]] std::string_view blob(int col) const;
  [[nodiscard]] int64_t integer(int col) const;
  [[nodiscard]] bool isNull(int col) const;

 private:
  Stmt stmt_;
  bool ok_ = false;
  int* failure_;
};

[[nodiscard]] bool execSql(sqlite3* db, const char* sql);

// Every change of one Store call happens whole or not at all inside the open transaction.
class Savepoint {
 public:
  explicit Savepoint(sqlite3* db) : db_(db), open_(execSql(db, "SAVEPOINT op")) {}
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();
  [[nodiscard]] bool ok() const { return open_; }
  [[nodiscard]] bool release();

 private:
  sqlite3* db_;
  bool open_;
};

// An SQLite result code (primary or extended) as the store reports it.
[[nodiscard]] StoreError fromSqlite(int rc);

}  // namespace keychain
