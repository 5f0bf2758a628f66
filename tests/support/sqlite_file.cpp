/*
 * Opens a SQLite file afresh for each call, runs the given SQL and turns the outcome into an
 * optional. The handles are owned by smart pointers, so early returns release them too.
 */
#include "sqlite_file.h"

#include <memory>

#include <sqlite3.h>

namespace testing_support {
namespace {

struct Close {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct Finalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Db = std::unique_ptr<sqlite3, Close>;
using Stmt = std::unique_ptr<sqlite3_stmt, Finalize>;

// sqlite3_open_v2 hands out a handle even when it fails, so it is owned either way.
Db open(const std::string& path, int flags, bool& ok) {
  sqlite3* db = nullptr;
  ok = sqlite3_open_v2(path.c_str(), &db, flags, nullptr) == SQLITE_OK;
  return Db(db);
}

}  // namespace

std::optional<std::string> sqlExec(const std::string& path, const std::string& sql) {
  bool ok = false;
  const Db db = open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, ok);
  if (!ok) return "cannot open " + path;
  char* error = nullptr;
  std::optional<std::string> problem;
  if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    problem = error != nullptr ? error : "failed";
  }
  // The message has been copied into problem by now; freeing null is a no-op.
  sqlite3_free(error);
  return problem;
}

std::optional<std::string> sqlValue(const std::string& path, const std::string& query) {
  bool ok = false;
  const Db db = open(path, SQLITE_OPEN_READWRITE, ok);
  if (!ok) return std::nullopt;
  sqlite3_stmt* raw = nullptr;
  const bool prepared = sqlite3_prepare_v2(db.get(), query.c_str(), -1, &raw, nullptr) == SQLITE_OK;
  // Declared after db, so it is finalized first: sqlite3_close() refuses a connection with open
  // statements. A failed prepare leaves raw null, which finalizing accepts.
  const Stmt stmt(raw);
  if (!prepared || sqlite3_step(stmt.get()) != SQLITE_ROW) return std::nullopt;
  const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
  // A row holding SQL NULL gives an empty string, unlike no row.
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace testing_support
