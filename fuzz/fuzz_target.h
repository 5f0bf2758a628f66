// What every fuzz target shares: the libFuzzer entry point and a way to fail that both
// libFuzzer and the plain corpus runner record as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

// A broken property: says which, then aborts, so the input is kept as a crash.
[[noreturn]] inline void fail(const char* what) {
  (void)std::fprintf(stderr, "fuzz: property broken: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

}  // namespace fuzz
