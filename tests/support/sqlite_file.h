// Access to a SQLite file as another program would reach it: for checking a store's
// integrity and for crafting stores a test needs.
#pragma once

#include <optional>
#include <string>

namespace testing_support {

// Runs SQL statements on the file, made when missing; the error message when they fail.
std::optional<std::string> sqlExec(const std::string& path, const std::string& sql);

// The first column of the first row as text; nothing when the query fails or has no row. The
// file is opened for writing, so that a journal a killed writer left is rolled back first.
std::optional<std::string> sqlValue(const std::string& path, const std::string& query);

}  // namespace testing_support
