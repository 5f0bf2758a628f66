#include "directory/ascii.h"

#include <string>

#include <gtest/gtest.h>

namespace directory {
namespace {

// One byte above 0x7f anywhere, in chunks of every length around the steps of one and of four
// words, and at either end of a full 64 KiB chunk; a chunk cut out of a longer one is judged on
// its own bytes.
TEST(Ascii, AnyByteAboveSevenBitsAnywhereMakesAChunkNoText) {
  for (std::size_t size = 0; size <= 72; ++size) {
    const std::string text(size, 'a');
    EXPECT_TRUE(isAscii(text)) << size;
    for (std::size_t at = 0; at < size; ++at) {
      for (const char high : {'\x80', '\xc3', '\xff'}) {
        std::string chunk = text;
        chunk[at] = high;
        EXPECT_FALSE(isAscii(chunk)) << size << " bytes, byte " << at;
      }
    }
  }
  std::string full(std::size_t{64} * 1024, '\x7f');
  EXPECT_TRUE(isAscii(full));
  for (const std::size_t at : {std::size_t{0}, full.size() - 1}) {
    std::string chunk = full;
    chunk[at] = '\x80';
    EXPECT_FALSE(isAscii(chunk)) << at;
  }
  const std::string around =
      "\xff"
      "Password:"
      "\xff";
  EXPECT_TRUE(isAscii(std::string_view(around).substr(1, 9)));
  EXPECT_TRUE(isAscii(std::string_view()));
}

}  // namespace
}  // namespace directory
