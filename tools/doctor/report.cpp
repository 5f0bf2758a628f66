#include "report.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "host/proc/accounts.h"
#include "text.h"

namespace doctor {
namespace {

const char* statusName(Status s) {
  switch (s) {
    case Status::ok:
      return "ok";
    case Status::warn:
      return "warn";
    case Status::fail:
      break;
  }
  return "fail";
}

std::size_t count(const Report& report, Status status) {
  return static_cast<std::size_t>(
      std::count_if(report.findings().begin(), report.findings().end(),
                    [status](const Finding& f) { return f.status == status; }));
}

}  // namespace

void Report::ok(std::string check, std::string detail) {
  findings_.push_back({std::move(check), Status::ok, std::move(detail), ""});
}

void Report::warn(std::string check, std::string detail, std::string fix) {
  findings_.push_back({std::move(check), Status::warn, std::move(detail), std::move(fix)});
}

void Report::fail(std::string check, std::string detail, std::string fix) {
  findings_.push_back({std::move(check), Status::fail, std::move(detail), std::move(fix)});
}

bool Report::failed() const { return count(*this, Status::fail) > 0; }

std::string textReport(const Report& report, bool terminal) {
  const auto shown = [terminal](const std::string& s) {
    return terminal ? tools::terminalSafe(s) : s;
  };
  std::string out;
  for (const Finding& f : report.findings()) {
    std::string status = statusName(f.status);
    status.resize(4, ' ');
    out += status + "  " + shown(f.check) + ": " + shown(f.detail) + "\n";
    if (!f.fix.empty()) out += "      fix: " + shown(f.fix) + "\n";
  }
  return out + std::to_string(report.findings().size()) +
         " checks: " + std::to_string(count(report, Status::fail)) + " fail, " +
         std::to_string(count(report, Status::warn)) + " warn, " +
         std::to_string(count(report, Status::ok)) + " ok\n";
}

std::string jsonReport(const Report& report) {
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const Finding& f : report.findings()) {
    nlohmann::ordered_json finding;
    finding["check"] = f.check;
    finding["status"] = statusName(f.status);
    finding["detail"] = f.detail;
    finding["fix"] = f.fix.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(f.fix);
    all.push_back(std::move(finding));
  }
  // Bytes that are not UTF-8 (in a file name, say) show as U+FFFD instead of ending the report.
  return all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string ownership(const host::FileStatus& st) {
  return host::userName(st.owner) + ":" + host::groupName(st.group) + " " +
         tools::octalMode(st.mode);
}

std::string notRootOnly(const host::FileStatus& st) {
  if (st.owner != 0) return "owned by " + host::userName(st.owner) + ", not root";
  if ((st.mode & 022) != 0) return "writable by its group or others";
  return "";
}

std::string kindName(host::FileKind kind) {
  switch (kind) {
    case host::FileKind::regular:
      return "a file";
    case host::FileKind::directory:
      return "a folder";
    case host::FileKind::link:
      return "a link";
    case host::FileKind::socket:
      return "a socket";
    case host::FileKind::other:
      break;
  }
  return "a special file";
}

}  // namespace doctor
