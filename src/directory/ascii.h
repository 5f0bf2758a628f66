// Whether a chunk of the enrolment tool's output decodes as ASCII text: only a chunk that does
// can match a prompt.
#pragma once

#include <string_view>

namespace directory {

// True when no byte is above 0x7f; the empty chunk counts as ASCII.
[[nodiscard]] bool isAscii(std::string_view bytes);

}  // namespace directory
