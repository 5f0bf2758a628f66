// The helper's peak memory in an end-to-end run, against that of a program that does nothing,
// both measured the same way: the largest resident set, from the kernel's accounting of the
// ended process (/usr/bin/time, through wait4).
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "sandbox.h"

namespace e2e {

// Options that measure the run's peak into /run/quon-test/peak and the floor into .../floor.
inline RunOptions measuringPeaks(RunOptions o = {}) {
  o.wrapper = {"/usr/bin/time", "-f", "%M", "-o", "/run/quon-test/peak"};
  o.before.push_back(
      steps::program({"/usr/bin/time", "-f", "%M", "-o", "/run/quon-test/floor", "/usr/bin/true"}));
  return o;
}

// The number on the last line of a record of /usr/bin/time, in KiB.
inline long kib(const Sandbox& box, const char* record) {
  std::string text = box.read(std::string("/run/quon-test/") + record).value_or("");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return std::strtol(text.substr(text.rfind('\n') + 1).c_str(), nullptr, 10);
}

#ifdef QUON_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// No command may take more than 64 MiB above the floor, whatever it reads. The sanitizers'
// shadow memory and quarantine are no figure of the helper's own, so a sanitized build skips.
inline void expectWithinMemoryBudget(const Sandbox& box) {
  if (kSanitized) return;
  const long peak = kib(box, "peak");
  const long floor = kib(box, "floor");
  ASSERT_GT(floor, 0);
  EXPECT_LE(peak - floor, 64 * 1024) << "peak " << peak << " KiB, floor " << floor << " KiB";
}

}  // namespace e2e
