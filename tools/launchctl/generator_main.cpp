// quon-launchd-generator: the service loader's systemd generator. systemd runs it with its
// three output folders at boot and at every daemon-reload; it writes into the first. It never
// fails: a list it cannot load is skipped with a message in the kernel log.
#include <cstdio>
#include <string>

#include "generator.h"
#include "host/fs/entries.h"
#include "text.h"

namespace {

constexpr const char* kKernelLog = "/dev/kmsg";
constexpr const char* kConsole = "/dev/console";
constexpr const char* kName = "quon-launchd-generator";

// One message a write, at the warning level. A container has no kernel log: there, as systemd's
// own generators do, the console; systemd gives generators no standard error worth writing to.
void say(const std::string& line) {
  const std::string text = std::string(kName) + ": " + line + "\n";
  if (host::appendRecord(kKernelLog, "<4>" + text)) return;
  if (!host::appendRecord(kConsole, text)) (void)std::fputs(text.c_str(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    (void)std::fprintf(stderr, "usage: %s NORMAL-DIR [EARLY-DIR LATE-DIR]\n", kName);
    return 2;
  }
  const std::string output = argv[1];
  (void)launchctl::generate(
      launchctl::GeneratorPaths{}, output,
      [](const std::string& path, const std::string& line) {
        say(tools::terminalSafe(path) + ": " + line);
      },
      say);
  return 0;
}
