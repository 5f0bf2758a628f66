// UTF-8 validation of the texts the helper takes from its command line.
#pragma once

#include <string_view>

namespace host {

// Whether the bytes are valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
[[nodiscard]] bool isUtf8(std::string_view bytes);

}  // namespace host
