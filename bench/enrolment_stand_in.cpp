// A stand-in for the enrolment tool that asks nothing: it writes as many bytes of text as the
// last name of its argument says ("/bench/1073741824"), in 64 KiB writes, and ends with 0.
#include <unistd.h>

#include <cstring>
#include <optional>

#include "number.h"

namespace {

char block[64 * 1024];

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* last = std::strrchr(argv[1], '/');
  const std::optional<long long> bytes =
      bench::number<long long>(last != nullptr ? last + 1 : argv[1]);
  if (!bytes) return 2;
  long long left = *bytes;
  for (std::size_t i = 0; i < sizeof block; ++i) block[i] = i % 64 == 63 ? '\n' : 'x';
  while (left > 0) {
    const std::size_t n = left < static_cast<long long>(sizeof block) ? left : sizeof block;
    const ssize_t w = ::write(1, block, n);
    if (w <= 0) return 1;
    left -= w;
  }
  return 0;
}
