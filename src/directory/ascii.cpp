#include "directory/ascii.h"

#include <cstdint>
#include <cstring>

namespace directory {
namespace {

using Word = std::uint64_t;
constexpr std::size_t kWordSize = sizeof(Word);
// The high bit of each byte of a word: a word with any of them set holds a byte above 0x7f.
constexpr Word kHighBits = 0x8080808080808080u;

Word wordAt(const char* p) {
  Word word = 0;
  std::memcpy(&word, p, kWordSize);
  return word;
}

}  // namespace

bool isAscii(std::string_view bytes) {
  // A word of eight bytes at a time: a chunk is up to 64 KiB, and a flood of output is read
  // chunk by chunk. Four words a step, tested together, so that the loads do not wait for a
  // test each; this halves the cost of one word a step.
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  for (; left >= 4 * kWordSize; p += 4 * kWordSize, left -= 4 * kWordSize) {
    const Word words =
        wordAt(p) | wordAt(p + kWordSize) | wordAt(p + 2 * kWordSize) | wordAt(p + 3 * kWordSize);
    if ((words & kHighBits) != 0) return false;
  }
  Word rest = 0;
  for (; left >= kWordSize; p += kWordSize, left -= kWordSize) rest |= wordAt(p);
  Word tail = 0;
  if (left != 0) std::memcpy(&tail, p, left);
  return ((rest | tail) & kHighBits) == 0;
}

}  // namespace directory
