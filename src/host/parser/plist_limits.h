// Limits a property list must keep before it is handed to the parser: the parser recurses once
// per nesting level, spends about a hundred bytes on every value and expands shared binary
// objects into copies, so hostile input could exhaust its stack or the memory.
#pragma once

#include <cstddef>
#include <string_view>

namespace host {

inline constexpr std::size_t kMaxPlistBytes = 16u << 20;
inline constexpr std::size_t kMaxPlistDepth = 512;
// Values (dictionaries, arrays, keys and the rest) a list may hold, every shared binary object
// counted each time it is referred to. The parser spends about 130 bytes on a value; a list at
// the limit, read, written and its rewrite parsed back, takes about 35 MiB.
inline constexpr std::size_t kMaxPlistNodes = 1u << 17;
// Bytes of strings, keys and data a list may hold, counted the same way.
inline constexpr std::size_t kMaxPlistPayload = 16u << 20;

// Whether `bytes` (UTF-8 XML, or binary) keeps the limits above, and holds no binary value that
// an XML rewrite would change: an integer wider than 64 bits (the parser keeps only part of
// it), a UID, a string with a NUL character, or a date XML cannot write. A binary list whose
// trailer or references do not hold together (a cycle, an object count past its offset table)
// is refused here too. Does not validate the list: the parser still decides whether it is well
// formed.
[[nodiscard]] bool withinPlistLimits(std::string_view bytes);

}  // namespace host
