#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "checks.h"
#include "host/fs/file_status.h"
#include "host/fs/files.h"
#include "host/journal/journal.h"
#include "host/log/log.h"
#include "host/log/log_settings.h"
#include "names.h"

namespace doctor {
namespace {

constexpr const char* kSettingsFolder = "/etc/quon";
constexpr const char* kSettingsName = "helper.conf";
constexpr const char* kSettings = "/etc/quon/helper.conf";
constexpr const char* kLogIdentifier = "quon-helper";
constexpr int kNoticePriority = 5;  // the helper's refusals
constexpr std::size_t kMaxRefusals = 100'000;

constexpr const char* kTurnOn = "echo 'log = refusals' >>/etc/quon/helper.conf";

// Why the helper would not read what is at `path`, a folder or the file; empty when it would.
std::string untrusted(const host::FileStatus& st, host::FileKind kind) {
  if (st.kind == host::FileKind::link) return "a link";
  if (st.kind != kind) return kindName(st.kind);
  return notRootOnly(st);
}

Remedy rootAlone(const char* path, const host::FileStatus& st, host::FileKind kind) {
  if (st.kind != kind) {
    return advice(std::string("put a ") +
                  (kind == host::FileKind::directory ? "folder" : "regular file") +
                  " of root's in its place");
  }
  return command(std::string("chown root:root ") + path + " && chmod go-w " + path);
}

// What the helper reads from its settings; none when the finding is made already.
std::optional<host::LogLevel> readSettings(Report& report) {
  const char* check = "helper log";
  host::FileStatus folder;
  host::FileStatus file;
  if (host::describePath(kSettingsFolder, host::Links::describe, folder) == -ENOENT ||
      host::describePath(kSettings, host::Links::describe, file) == -ENOENT) {
    return host::LogLevel::off;
  }
  for (const auto& [path, st, kind] :
       {std::tuple{kSettingsFolder, folder, host::FileKind::directory},
        std::tuple{kSettings, file, host::FileKind::regular}}) {
    if (const std::string why = untrusted(st, kind); !why.empty()) {
      report.warn(check,
                  std::string(path) + " is " + why + ": the helper ignores " + kSettings +
                      ", so it logs nothing",
                  rootAlone(path, st, kind));
      return std::nullopt;
    }
  }
  if (file.size > std::uint64_t(host::kMaxSettingsSize)) {
    report.warn(check, std::string(kSettings) + " is over 64 KiB: the helper ignores it",
                advice("keep only the settings in it"));
    return std::nullopt;
  }
  if (host::checkAccess(kSettings, host::Access::read) != 0) {
    if (!report.asRoot()) {
      report.skip(check, kSettings);
    } else {
      report.warn(check, std::string(kSettings) + " cannot be read",
                  advice("find out what keeps root from reading it"));
    }
    return std::nullopt;
  }
  // The helper's own reader: what it finds is what the helper does.
  return host::readLogLevel(kSettingsFolder, kSettingsName);
}

// "refused PATH: REASON", the path escaped by the helper; the reason is the helper's own text.
std::string reasonOf(const std::string& message, std::string& path) {
  constexpr std::string_view kRefused = "refused ";
  const std::size_t colon = message.rfind(": ");
  if (!message.starts_with(kRefused) || colon == std::string::npos || colon < kRefused.size()) {
    path.clear();
    return message;
  }
  path = message.substr(kRefused.size(), colon - kRefused.size());
  return message.substr(colon + 2);
}

struct Reason {
  std::size_t count = 0;
  std::string lastPath;
};

std::string grouped(const std::vector<std::string>& messages) {
  std::map<std::string, Reason> reasons;
  for (const std::string& m : messages) {
    std::string path;
    Reason& r = reasons[reasonOf(m, path)];
    ++r.count;
    r.lastPath = path;
  }
  std::vector<std::pair<std::string, Reason>> byCount(reasons.begin(), reasons.end());
  std::stable_sort(byCount.begin(), byCount.end(),
                   [](const auto& a, const auto& b) { return a.second.count > b.second.count; });
  std::string out;
  for (const auto& [reason, r] : byCount) {
    out += (out.empty() ? "" : "; ") + std::to_string(r.count) + " x " + reason;
    if (!r.lastPath.empty()) out += " (last: " + r.lastPath + ")";
  }
  return out;
}

void checkRefusals(Report& report) {
  const char* check = "helper refusals";
  if (!report.asRoot()) return report.skip(check, "the system journal");
  const std::optional<host::JournalMessages> found = host::recentJournalMessages(
      kLogIdentifier, kNoticePriority, std::chrono::hours(24), kMaxRefusals);
  const char* seeThem =
      "see them: journalctl -t quon-helper -p notice..notice --since '24 hours ago'";
  if (!found) {
    return report.warn(check, "the system journal cannot be read (no libsystemd, or no journal)",
                       advice("look for the helper's lines in the system log (ident quon-helper, "
                              "facility authpriv)"));
  }
  if (found->messages.empty()) return report.ok(check, "none in the last 24 hours");
  report.warn(check,
              std::string(found->more ? "more than " : "") +
                  std::to_string(found->messages.size()) +
                  " in the last 24 hours, by reason: " + grouped(found->messages),
              advice(seeThem));
}

}  // namespace

void checkLog(Report& report) {
  const std::optional<host::LogLevel> level = readSettings(report);
  if (!level) return;
  if (*level == host::LogLevel::off) {
    return report.warn("helper log",
                       "logging is off (log = off, or no " + std::string(kSettings) +
                           "): the helper records none of its refusals and failures",
                       command(std::string("mkdir -p ") + kSettingsFolder + " && " + kTurnOn,
                               "or log = all for a line on every run as well"));
  }
  report.ok("helper log", std::string("logging is on (log = ") +
                              (*level == host::LogLevel::all ? "all" : "refusals") + ") in " +
                              kSettings + ": journalctl -t quon-helper shows its lines");
  checkRefusals(report);
}

}  // namespace doctor
