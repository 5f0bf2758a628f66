// UTF-8 validation of the texts the helper takes from its command line.
#pragma once

#include <string>
#include <string_view>

namespace host {

// Whether the bytes are valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
[[nodiscard]] bool isUtf8(std::string_view bytes);

// An argument read as a C string and turned into UTF-8 text: valid UTF-8 stays byte for byte;
// anything else is read in the single-byte C-string encoding (ISO 8859-1), so no byte is lost.
[[nodiscard]] std::string textFromCString(std::string_view bytes);

}  // namespace host
