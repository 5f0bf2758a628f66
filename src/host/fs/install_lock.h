// The lock that lets one staged file at a time be copied: a helper's copy is measured against
// the room that is left, never against room another helper is about to fill.
#pragma once

#include <utility>

#include "host/base/fd.h"

namespace host {

class InstallLock {
 public:
  // Takes the exclusive lock on the file `name` of the folder `dir`, whose parent must be a
  // trusted folder (see openTrustedDirectory). The folder is made root's 0700 and the file
  // root's 0600 where they are missing; a link at either, or one that is not root's alone,
  // is never used. Waits for the helper that holds it, at most kMaxWaitSeconds. Not held when
  // any of this fails.
  [[nodiscard]] static InstallLock take(const char* dir, const char* name);

  [[nodiscard]] bool held() const { return file_.valid(); }

  static constexpr int kMaxWaitSeconds = 60;

 private:
  explicit InstallLock(Fd file) : file_(std::move(file)) {}
  Fd file_;
};

}  // namespace host
