// The functions a program takes from a library it loads on first use, each listed once. A list
// hands every function name to the macro it is given:
//
//   #define QUON_SQLITE_FUNCTIONS(X) X(sqlite3_open_v2) X(sqlite3_close)
//   QUON_LIBRARY_FUNCTIONS(Sqlite, QUON_SQLITE_FUNCTIONS);
//
// declares `struct Sqlite` with one field per function, named and typed as the library's own
// header declares it, and Sqlite::bind(library), which points every field into the library.
#pragma once

#include <optional>

#include "host/base/shared_library.h"

// The field declares a name, where parentheses cannot go.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define QUON_LIBRARY_FIELD(name) decltype(&::name) name = nullptr;
#define QUON_LIBRARY_BIND(name) &&library.bind(#name, name)

// bind() is true when the library is loaded and has every function of the list.
#define QUON_LIBRARY_FUNCTIONS(Type, LIST)                          \
  struct Type {                                                     \
    LIST(QUON_LIBRARY_FIELD)                                        \
    [[nodiscard]] bool bind(const ::host::SharedLibrary& library) { \
      return library.loaded() LIST(QUON_LIBRARY_BIND);              \
    }                                                               \
  }

namespace host {

// The functions of `Functions` from the library `soname`, loaded and bound by the first call
// and kept for the rest of the process; null when the library or any of the functions is
// missing. A Functions type belongs to one library: later calls do not look at `soname`.
template <class Functions>
[[nodiscard]] const Functions* loadFunctions(const char* soname) {
  static const std::optional<Functions> loaded = [soname]() -> std::optional<Functions> {
    Functions functions{};
    if (!functions.bind(SharedLibrary(soname))) return std::nullopt;
    return functions;
  }();
  return loaded ? &*loaded : nullptr;
}

}  // namespace host
