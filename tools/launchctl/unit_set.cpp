#include "unit_set.h"

#include <cstdio>
#include <optional>

#include "unit_file.h"

namespace launchctl {
namespace {

void setting(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append("=").append(value).append("\n");
}

std::string head(const Job& job, std::string_view listPath, std::string_view what) {
  std::string out = unitFileHead(listPath);
  out += "[Unit]\n";
  setting(out, "Description", std::string(what) + " of " + descriptionOf(job));
  return out;
}

// A name systemd passes with the descriptors (sd_listen_fds_with_names): printable ASCII, no
// colon, at most 255 bytes.
bool isDescriptorName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (const char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

std::string socketText(const Job& job, std::string_view listPath) {
  std::string out = head(job, listPath, "Sockets");
  out += "\n[Socket]\n";
  bool ipv6Only = false;
  std::optional<unsigned> mode;
  for (const Listener& l : job.sockets) {
    setting(out, l.setting, escapedValue(l.address));
    ipv6Only = ipv6Only || l.ipv6Only;
    if (l.mode && !mode) mode = l.mode;
  }
  if (ipv6Only) setting(out, "BindIPv6Only", "ipv6-only");
  if (mode) {
    char text[8];
    (void)std::snprintf(text, sizeof text, "%04o", *mode);
    setting(out, "SocketMode", text);
  }
  setting(out, "Accept", acceptsEach(job) ? "yes" : "no");
  // launchd hands a job its sockets by name; systemd has one name for all of a unit's.
  if (job.socketNames.size() == 1 && isDescriptorName(job.socketNames.front())) {
    setting(out, "FileDescriptorName", escapedValue(job.socketNames.front()));
  }
  return out;
}

std::string timerText(const Job& job, std::string_view listPath) {
  std::string out = head(job, listPath, "Times");
  out += "\n[Timer]\n";
  if (job.startInterval) {
    // The first run one interval after load, then one interval after each start.
    setting(out, "OnActiveSec", std::to_string(*job.startInterval));
    setting(out, "OnUnitActiveSec", std::to_string(*job.startInterval));
  }
  for (const std::string& when : job.calendar) setting(out, "OnCalendar", when);
  setting(out, "AccuracySec", "1s");
  return out;
}

std::string pathText(const Job& job, std::string_view listPath) {
  std::string out = head(job, listPath, "Paths");
  out += "\n[Path]\n";
  for (const std::string& p : job.watchPaths) setting(out, "PathModified", escapedValue(p));
  for (const std::string& p : job.queueDirectories) {
    setting(out, "DirectoryNotEmpty", escapedValue(p));
  }
  return out;
}

}  // namespace

std::string unitOfKind(const std::string& serviceName, std::string_view suffix) {
  constexpr std::string_view kService = ".service";
  return serviceName.substr(0, serviceName.size() - kService.size()) + std::string(suffix);
}

std::vector<UnitFile> unitFilesOf(const Job& job, std::string_view listPath) {
  std::vector<UnitFile> files;
  // A job that takes each connection is a template: systemd starts one instance a connection.
  if (acceptsEach(job)) {
    files.push_back({unitOfKind(job.unitName, "@.service"), unitFileText(job, listPath), ""});
  } else {
    files.push_back(
        {job.unitName, unitFileText(job, listPath), startsAtLoad(job) ? "multi-user.target" : ""});
  }
  if (!job.sockets.empty()) {
    files.push_back(
        {unitOfKind(job.unitName, ".socket"), socketText(job, listPath), "sockets.target"});
  }
  if (job.startInterval || !job.calendar.empty()) {
    files.push_back(
        {unitOfKind(job.unitName, ".timer"), timerText(job, listPath), "timers.target"});
  }
  if (!job.watchPaths.empty() || !job.queueDirectories.empty()) {
    files.push_back({unitOfKind(job.unitName, ".path"), pathText(job, listPath), "paths.target"});
  }
  return files;
}

}  // namespace launchctl
