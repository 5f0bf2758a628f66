// quon-doctor: a read-only diagnosis of everything the helper relies on, since the helper
// itself says nothing. One finding a check, ok, warn or fail; exit status 0 when nothing
// fails, 1 when something does, 2 for a wrong command line.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "checks.h"
#include "host/base/terminal.h"
#include "host/proc/identity.h"
#include "report.h"

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr const char* kDefaultHelper = "/usr/libexec/quon/quon-helper";
constexpr const char* kUsageText =
    "usage: quon-doctor [--helper PATH] [--json]\n"
    "       quon-doctor --help | --version\n";

struct Options {
  std::string helper = kDefaultHelper;
  bool json = false;
  bool help = false;
  bool version = false;
};

// What was wrong with the command line, when something was.
std::optional<std::string> parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--json") {
      o.json = true;
    } else if (arg == "--help" || arg == "-h") {
      o.help = true;
    } else if (arg == "--version") {
      o.version = true;
    } else if (arg == "--helper") {
      if (++i == argc) return "option --helper needs a value";
      o.helper = argv[i];
    } else {
      return "unknown argument \"" + std::string(arg) + "\"";
    }
  }
  return std::nullopt;
}

int printed(const std::string& text, int status) {
  std::printf("%s", text.c_str());
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    (void)std::fprintf(stderr, "quon-doctor: cannot write the report\n");
    return kFailed;
  }
  return status;
}

int run(int argc, char** argv) {
  Options o;
  if (const std::optional<std::string> problem = parse(argc, argv, o)) {
    (void)std::fprintf(stderr, "quon-doctor: %s\n%s", problem->c_str(), kUsageText);
    return kUsage;
  }
  if (o.help) {
    return printed(std::string(kUsageText) +
                       "\nChecks, without changing anything, what the Quon helper relies on: the "
                       "helper and its\ngroup, the tools it starts, the system folders, the "
                       "keychain, the installed files.\n  --helper PATH  the helper to check "
                       "(default " +
                       kDefaultHelper + ")\n  --json         one JSON array of the findings\n",
                   0);
  }
  if (o.version) return printed(std::string("quon-doctor ") + QUON_VERSION + "\n", 0);
  doctor::Report report(host::effectiveUid() == 0);
  doctor::checkHelper(o.helper, report);
  doctor::checkTools(report);
  doctor::checkFolders(report);
  doctor::checkKeychain(report);
  doctor::checkInstalledFiles(report);
  doctor::checkLoader(report);
  doctor::checkSystem(report);
  doctor::checkLog(report);
  if (!report.asRoot()) {
    report.putFirst(
        {"root", doctor::Status::warn,
         "quon-doctor runs without root: " + std::to_string(report.count(doctor::Status::skipped)) +
             " checks that need root are skipped",
         doctor::advice("run quon-doctor as root for them")});
  }
  const std::string text = o.json
                               ? doctor::jsonReport(report)
                               : doctor::textReport(report, host::isTerminal(host::Stream::output));
  return printed(text, report.failed() ? kFailed : 0);
}

}  // namespace

int main(int argc, char** argv) {
  // Failures travel as results; only an allocation can throw.
  try {
    return run(argc, argv);
  } catch (...) {
    (void)std::fprintf(stderr, "quon-doctor: out of memory\n");
    return kFailed;
  }
}
