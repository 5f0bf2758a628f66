// The findings of quon-doctor: one for each check, with its status, a one-line detail and,
// where something is wrong, the fix; and the report that shows them.
#pragma once

#include <string>
#include <vector>

#include "host/fs/file_status.h"

namespace doctor {

enum class Status { ok, warn, fail };

struct Finding {
  std::string check;
  Status status;
  std::string detail;
  std::string fix;  // empty when there is nothing to fix
};

class Report {
 public:
  void ok(std::string check, std::string detail);
  void warn(std::string check, std::string detail, std::string fix);
  void fail(std::string check, std::string detail, std::string fix);
  [[nodiscard]] const std::vector<Finding>& findings() const { return findings_; }
  [[nodiscard]] bool failed() const;

 private:
  std::vector<Finding> findings_;
};

// A line for each finding, its fix on the next, and a count at the end. On a terminal every
// byte it would act on is escaped.
[[nodiscard]] std::string textReport(const Report& report, bool terminal);
// One JSON array of objects with "check", "status", "detail" and "fix" (null for none).
[[nodiscard]] std::string jsonReport(const Report& report);

// "root:quon 4754" for what is at a path.
[[nodiscard]] std::string ownership(const host::FileStatus& st);
// What keeps the file or folder from being root's alone to change: its owner, or a group or
// others' write bit; empty when nothing does.
[[nodiscard]] std::string notRootOnly(const host::FileStatus& st);
// "a link", "a folder", ... for the kind of file.
[[nodiscard]] std::string kindName(host::FileKind kind);

}  // namespace doctor
