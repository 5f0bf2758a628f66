#include "directory/ascii.h"

#include <cstdint>
#include <cstring>

namespace directory {
namespace {

// The high bit of each byte of a word: a word with any of them set holds a byte above 0x7f.
constexpr std::uint64_t kHighBits = 0x8080808080808080u;

}  // namespace

bool isAscii(std::string_view bytes) {
  // Eight bytes a step: a chunk is up to 64 KiB, and a flood of output is read chunk by chunk.
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  for (; left >= sizeof(std::uint64_t); p += sizeof(std::uint64_t), left -= sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    if ((word & kHighBits) != 0) return false;
  }
  std::uint64_t tail = 0;
  if (left != 0) std::memcpy(&tail, p, left);
  return (tail & kHighBits) == 0;
}

}  // namespace directory
