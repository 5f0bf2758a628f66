// Performing steps: each program is forked, given its ids, streams and environment, and
// exec'd; the runner waits for it and checks the files it was to leave. The one code that
// runs steps, for the tests' sandbox and the benchmarks alike.
#pragma once

#include <vector>

#include "steps.h"

namespace steps {

struct Performed {
  std::vector<StepResult> results;  // of the steps that ran, in their order
  bool ok = true;                   // no step failed that may not
};

// Runs the steps in order and stops after the first that fails and may not. Background steps
// that no step waited for are killed at the end (their status is kept, but fails nothing).
Performed perform(const Steps& steps);

}  // namespace steps
