#include "report.h"

#include <algorithm>
#include <string_view>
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
    case Status::skipped:
      return "skipped";
    case Status::fail:
      break;
  }
  return "fail";
}

// The widest status name, and the indent of the lines below a finding.
constexpr std::size_t kStatusWidth = 7;
const std::string kIndent(kStatusWidth + 2, ' ');

nlohmann::ordered_json orNull(const std::string& s) {
  return s.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(s);
}

}  // namespace

void Report::ok(std::string check, std::string detail) {
  findings_.push_back({std::move(check), Status::ok, std::move(detail), {}});
}

void Report::warn(std::string check, std::string detail, Remedy remedy) {
  findings_.push_back({std::move(check), Status::warn, std::move(detail), std::move(remedy)});
}

void Report::fail(std::string check, std::string detail, Remedy remedy) {
  findings_.push_back({std::move(check), Status::fail, std::move(detail), std::move(remedy)});
}

void Report::skip(std::string check, const std::string& what) {
  findings_.push_back({std::move(check), Status::skipped, "needs root: " + what, {}});
}

void Report::putFirst(Finding finding) { findings_.insert(findings_.begin(), std::move(finding)); }

bool Report::failed() const { return count(Status::fail) > 0; }

std::size_t Report::count(Status status) const {
  return static_cast<std::size_t>(
      std::count_if(findings_.begin(), findings_.end(),
                    [status](const Finding& f) { return f.status == status; }));
}

std::string textReport(const Report& report, bool terminal) {
  const auto shown = [terminal](const std::string& s) {
    return terminal ? tools::terminalSafe(s) : s;
  };
  std::string out;
  for (const Finding& f : report.findings()) {
    std::string status = statusName(f.status);
    status.resize(kStatusWidth, ' ');
    out += status + "  " + shown(f.check) + ": " + shown(f.detail) + "\n";
    if (!f.remedy.fix.empty()) out += kIndent + "fix: " + shown(f.remedy.fix) + "\n";
    if (!f.remedy.advice.empty()) out += kIndent + "advice: " + shown(f.remedy.advice) + "\n";
  }
  std::string counts = std::to_string(report.findings().size()) +
                       " checks: " + std::to_string(report.count(Status::fail)) + " fail, " +
                       std::to_string(report.count(Status::warn)) + " warn, " +
                       std::to_string(report.count(Status::ok)) + " ok";
  if (const std::size_t skipped = report.count(Status::skipped); skipped > 0) {
    counts += ", " + std::to_string(skipped) + " skipped";
  }
  return out + counts + "\n";
}

std::string jsonReport(const Report& report) {
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const Finding& f : report.findings()) {
    nlohmann::ordered_json finding;
    finding["check"] = f.check;
    finding["status"] = statusName(f.status);
    finding["detail"] = f.detail;
    finding["fix"] = orNull(f.remedy.fix);
    finding["advice"] = orNull(f.remedy.advice);
    all.push_back(std::move(finding));
  }
  // Bytes that are not UTF-8 (in a file name, say) show as U+FFFD instead of ending the report.
  return all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string shellWord(const std::string& word) {
  constexpr std::string_view kPlain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+:,=@%";
  if (!word.empty() && word.find_first_not_of(kPlain) == std::string::npos) return word;
  std::string out = "'";
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ownership(const host::FileStatus& st) {
  return host::userName(st.owner) + ":" + host::groupName(st.group) + " " +
         tools::octalMode(st.mode);
}

std::string notRootOnly(const host::FileStatus& st) {
  if (st.owner != 0) return "owned by " + host::userName(st.owner) + ", not root";
  // 022 joins the write bits of group and others: 0775 & 022 is 020, so it is reported, while 0755
  // and 4754 give 0. A wrong owner has already returned above, so only one reason is given.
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
