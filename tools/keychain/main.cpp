// quon-keychain: the administrator's tool over the System keychain store that the helper
// writes. Its verbs and options follow the platform's keychain command (see command_line.cpp
// and quon-keychain(8)). Unlike the helper it talks: text on standard output, one-line errors
// on standard error, exit status 0, 1 for a failure, 2 for a wrong command line.
#include <cstdio>

#include "command_line.h"
#include "verbs.h"

namespace {

using namespace keychain_tool;

int run(int argc, char** argv) {
  const CommandLine cl = parseCommandLine(argc, argv);
  switch (cl.action) {
    case Action::run:
      return cl.verb->run(cl.options);
    case Action::help:
      std::printf("%s", helpText(cl.verb).c_str());
      return std::fflush(stdout) == 0 ? 0 : kFailed;
    case Action::version:
      std::printf("quon-keychain %s\n", QUON_VERSION);
      return std::fflush(stdout) == 0 ? 0 : kFailed;
    case Action::wrong:
      break;
  }
  (void)std::fprintf(stderr, "quon-keychain: %s\n%s", cl.problem.c_str(), usageText().c_str());
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // Failures travel as results; only an allocation can throw.
  try {
    return run(argc, argv);
  } catch (...) {
    return fail("out of memory");
  }
}
