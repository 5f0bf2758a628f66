// quon-steps: performs a run of steps inside the tests' sandbox.
//
//   quon-steps STEPS.json RESULTS.json
//
// Reads the steps, performs them (step_exec.h) and writes their results. Ends with 0 when
// no step failed that may not, 1 when one did (it says which on standard error), 2 when the
// steps cannot be read or the results not written.
#include <cstdio>
#include <exception>
#include <fstream>

#include <nlohmann/json.hpp>

#include "step_exec.h"
#include "steps_json.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    (void)std::fputs("usage: quon-steps STEPS.json RESULTS.json\n", stderr);
    return 2;
  }
  try {
    const steps::Performed done =
        steps::perform(steps::stepsFromJson(steps::readJsonFile(argv[1])));
    std::ofstream out(argv[2]);
    out << steps::toJson(done.results).dump() << '\n';
    out.close();
    if (!out.good()) throw std::runtime_error(std::string("cannot write ") + argv[2]);
    for (const steps::StepResult& r : done.results) {
      if (!done.ok && !r.failure.empty())
        (void)std::fprintf(stderr, "quon-steps: %s\n", r.failure.c_str());
    }
    return done.ok ? 0 : 1;
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "quon-steps: %s\n", e.what());
    return 2;
  }
}
