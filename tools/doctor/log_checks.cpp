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
#include "host/fs/untrusted_file.h"
#include "host/journal/journal.h"
#include "names.h"

namespace doctor {
namespace {

constexpr const char* kSettingsFolder = "/etc/quon";
constexpr const char* kSettingsName = "helper.conf";
constexpr const char* kSettings = "/etc/quon/helper.conf";
// As the helper reads it: a larger file is ignored as a whole.
constexpr std::uint64_t kMaxSettingsSize = std::uint64_t{64} * 1024;
constexpr const char* kLogIdentifier = "quon-helper";
constexpr int kNoticePriority = 5;  // the helper's refusals
constexpr std::size_t kMaxRefusals = 100'000;

constexpr const char* kTurnOn = "echo 'log = refusals' >>/etc/quon/helper.conf";

enum class Level { off, refusals, all };

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// `key = value` lines, `#` to the line's end a comment; the last valid `log` line counts.
Level parseLevel(std::string_view settings) {
  Level level = Level::off;
  while (!settings.empty()) {
    const std::size_t end = settings.find('\n');
    std::string_view line = settings.substr(0, end);
    settings = end == std::string_view::npos ? std::string_view() : settings.substr(end + 1);
    line = line.substr(0, line.find('#'));
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || trim(line.substr(0, equals)) != "log") continue;
    const std::string_view value = trim(line.substr(equals + 1));
    if (value == "off") level = Level::off;
    if (value == "refusals") level = Level::refusals;
    if (value == "all") level = Level::all;
  }
  return level;
}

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
std::optional<Level> readSettings(Report& report) {
  const char* check = "helper log";
  host::FileStatus folder;
  host::FileStatus file;
  if (host::describePath(kSettingsFolder, host::Links::describe, folder) == -ENOENT ||
      host::describePath(kSettings, host::Links::describe, file) == -ENOENT) {
    return Level::off;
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
  if (file.size > kMaxSettingsSize) {
    report.warn(check, std::string(kSettings) + " is over 64 KiB: the helper ignores it",
                advice("keep only the settings in it"));
    return std::nullopt;
  }
  const host::Fd dir = host::openTrustedDirectory(kSettingsFolder);
  host::FileStatus opened;
  const host::Fd fd = dir ? host::openUntrustedAt(dir, kSettingsName, opened) : host::Fd();
  std::string text(opened.size, '\0');
  if (!fd || opened.kind != host::FileKind::regular ||
      !host::readExactly(fd, text.data(), text.size())) {
    if (!report.asRoot())
      report.skip(check, kSettings);
    else
      report.warn(check, std::string(kSettings) + " cannot be read",
                  advice("find out what keeps root from reading it"));
    return std::nullopt;
  }
  return parseLevel(text);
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
  const std::optional<Level> level = readSettings(report);
  if (!level) return;
  if (*level == Level::off) {
    return report.warn("helper log",
                       "logging is off (log = off, or no " + std::string(kSettings) +
                           "): the helper records none of its refusals and failures",
                       command(std::string("mkdir -p ") + kSettingsFolder + " && " + kTurnOn,
                               "or log = all for a line on every run as well"));
  }
  report.ok("helper log", std::string("logging is on (log = ") +
                              (*level == Level::all ? "all" : "refusals") + ") in " + kSettings +
                              ": journalctl -t quon-helper shows its lines");
  checkRefusals(report);
}

}  // namespace doctor
