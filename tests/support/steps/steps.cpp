#include "steps.h"

#include <utility>

namespace steps {

const StepResult* find(const std::vector<StepResult>& results, const std::string& name) {
  for (auto it = results.rbegin(); it != results.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

Step program(std::vector<std::string> argv) {
  Step s;
  s.argv = std::move(argv);
  return s;
}

Step programAs(const Ids& ids, std::vector<std::string> argv) {
  Step s = program(std::move(argv));
  s.ids = ids;
  return s;
}

Step writeFile(std::string path, std::string bytes) {
  Step s = program({"/usr/bin/cat"});
  s.input = std::move(bytes);
  s.out = std::move(path);
  return s;
}

Step shell(std::string script) { return program({"/bin/sh", "-c", std::move(script)}); }

Step expectFiles(std::vector<ExpectedFile> files) {
  Step s;
  s.expected = std::move(files);
  return s;
}

}  // namespace steps
