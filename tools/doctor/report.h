// The findings of quon-doctor: one for each check, with its status, a one-line detail and,
// where something is wrong, the fix (a command line that works when pasted into a root shell
// on this system, as it is now) or advice (what to do where no one command does it); and the
// report that shows them.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "host/fs/file_status.h"

namespace doctor {

// skipped: the check needs root, and the doctor runs without it.
enum class Status { ok, warn, fail, skipped };

// What to do about a finding; either part may be empty.
struct Remedy {
  std::string fix;     // one shell command line
  std::string advice;  // prose
};
[[nodiscard]] inline Remedy command(std::string line, std::string advice = "") {
  return {std::move(line), std::move(advice)};
}
[[nodiscard]] inline Remedy advice(std::string text) { return {"", std::move(text)}; }

struct Finding {
  std::string check;
  Status status;
  std::string detail;
  Remedy remedy;  // empty for ok and skipped
};

class Report {
 public:
  // Whether the doctor runs as root: the checks that need root are skipped otherwise.
  explicit Report(bool asRoot) : asRoot_(asRoot) {}
  [[nodiscard]] bool asRoot() const { return asRoot_; }

  void ok(std::string check, std::string detail);
  void warn(std::string check, std::string detail, Remedy remedy);
  void fail(std::string check, std::string detail, Remedy remedy);
  // `what` is what the check would have looked at.
  void skip(std::string check, const std::string& what);
  // Puts a finding before all others.
  void putFirst(Finding finding);
  [[nodiscard]] const std::vector<Finding>& findings() const { return findings_; }
  [[nodiscard]] bool failed() const;
  [[nodiscard]] std::size_t count(Status status) const;

 private:
  bool asRoot_;
  std::vector<Finding> findings_;
};

// A line for each finding, its fix and advice on the next, and a count at the end. On a
// terminal every byte it would act on is escaped.
[[nodiscard]] std::string textReport(const Report& report, bool terminal);
// One JSON array of objects with "check", "status", "detail", "fix" and "advice" (null for
// none).
[[nodiscard]] std::string jsonReport(const Report& report);

// A word for a shell command line: as it is when it holds only characters that no shell
// treats specially, else in single quotes.
[[nodiscard]] std::string shellWord(const std::string& word);

// "root:quon 4754" for what is at a path.
[[nodiscard]] std::string ownership(const host::FileStatus& st);
// What keeps the file or folder from being root's alone to change: its owner, or a group or
// others' write bit; empty when nothing does.
[[nodiscard]] std::string notRootOnly(const host::FileStatus& st);
// "a link", "a folder", ... for the kind of file.
[[nodiscard]] std::string kindName(host::FileKind kind);

}  // namespace doctor
