// Limits a property list must keep before it is handed to the parser: the parser recurses once
// per nesting level and expands shared binary objects into copies, so hostile input could
// exhaust its stack or the memory.
#pragma once

#include <cstddef>
#include <string_view>

namespace host {

inline constexpr std::size_t kMaxPlistBytes = 16u << 20;
inline constexpr std::size_t kMaxPlistDepth = 512;
// Nodes a binary list may expand to; a 16 MiB XML list cannot hold many more than this.
inline constexpr std::size_t kMaxPlistNodes = 4u << 20;

// Whether `bytes` (XML or binary) keeps the limits above, and holds no binary value that an
// XML rewrite would change: an integer wider than 64 bits (the parser keeps only part of it),
// a UID, a string with a NUL character, or a date XML cannot write. Does not validate the
// list: the parser still decides whether it is well formed.
[[nodiscard]] bool withinPlistLimits(std::string_view bytes);

}  // namespace host
