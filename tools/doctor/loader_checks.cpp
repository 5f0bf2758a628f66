// The service loader: whether /bin/launchctl is this project's, and whether the loader would
// load each service's list, asked of its own key table and the same parse child.
#include <optional>
#include <string>
#include <string_view>

#include "checks.h"
#include "host/fs/files.h"
#include "job.h"
#include "list_file.h"
#include "names.h"
#include "verbs.h"

namespace doctor {
namespace {

// Far above the loader's size; a larger program is another one.
constexpr std::size_t kProgramLimit = std::size_t(64) << 20;

// The program is this project's loader when its bytes hold the loader's version banner: it is
// read, never run, and so is told apart whichever package or hand put it there.
bool loaderIsOurs() {
  const std::optional<std::string> program = host::readFile(names::kLaunchctl, kProgramLimit);
  return program && program->find(launchctl::kVersionBanner) != std::string::npos;
}

void checkList(const names::Service& s, Report& report) {
  const std::string check = "loader list " + shortName(s);
  const std::string path = s.plist;
  const launchctl::ListReading list = launchctl::readList(s.plist);
  using Status = launchctl::ListReading::Status;
  if (list.status == Status::missing) return report.ok(check, path + " is absent: nothing to load");
  if (list.status == Status::dubious) {
    return report.fail(
        check, path + ": " + launchctl::kDubiousMessage,
        advice("the front-end installs it again (\"copystartup\"), root's and 0644"));
  }
  // An unreadable list is the finding of its launch-daemon check.
  if (list.status == Status::unreadable) {
    return report.ok(check, path + " cannot be read (see its launch-daemon check)");
  }
  const launchctl::JobReading job = launchctl::readJob(list.dictionary);
  if (!job.job) {
    return report.fail(
        check, path + ": the loader refuses it: " + job.refusal,
        advice("the front-end installs a list the loader can load (\"copystartup\")"));
  }
  const std::string unit = path + " loads as " + job.job->unitName;
  if (!job.warnings.empty()) {
    return report.warn(check, unit + ", but " + job.warnings.front(),
                       advice("nothing to do unless the service needs what is ignored"));
  }
  report.ok(check, unit);
}

}  // namespace

void checkLoader(Report& report) {
  const char* check = "loader";
  // A missing loader is the finding of "tool /bin/launchctl".
  if (!host::exists(names::kLaunchctl)) {
    report.ok(check, std::string(names::kLaunchctl) + " is missing (see its tool check)");
  } else if (loaderIsOurs()) {
    report.ok(check, std::string(names::kLaunchctl) + " is quon-launchctl's loader");
  } else {
    report.ok(check, std::string(names::kLaunchctl) +
                         " is another loader than quon-launchctl's: it must give the lists "
                         "their meaning itself");
  }
  for (const names::Service& s : names::kServices) checkList(s, report);
}

}  // namespace doctor
