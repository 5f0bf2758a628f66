// Host-side access to a SQLite file in a sandbox, as another program would reach it: for
// checking a store's integrity and for crafting stores a test needs.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>

namespace e2e {

// Runs SQL statements on the file, made when missing; the error message when they fail.
inline std::optional<std::string> sqlExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::optional<std::string> problem;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    problem = "cannot open " + path;
  } else {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      problem = error != nullptr ? error : "failed";
    }
    sqlite3_free(error);
  }
  sqlite3_close(db);
  return problem;
}

// The first column of the first row as text; nothing when the query fails or has no row.
inline std::optional<std::string> sqlValue(const std::string& path, const std::string& query) {
  sqlite3* db = nullptr;
  std::optional<std::string> out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

}  // namespace e2e
