// What ^C, ^\ and a hang-up do to a helper in the middle of a copy: the temporary goes first,
// then the helper ends as the signal would have ended it. A temporary left behind would hold
// its blocks until the next install into its folder.
#pragma once

#include <string>

#include "host/base/fd.h"

namespace host {

// While one lives, SIGINT, SIGQUIT and SIGHUP remove the temporary it was given and then end
// the process with that signal, as their default action does. A signal the caller had ignored
// stays ignored. Made before the temporary exists, it holds the three signals back until
// watch() names the temporary, so that none arrives in between.
class InterruptedCopy {
 public:
  InterruptedCopy();
  InterruptedCopy(const InterruptedCopy&) = delete;
  InterruptedCopy& operator=(const InterruptedCopy&) = delete;
  ~InterruptedCopy();

  // `name` in the folder `dir` is the temporary to remove. An empty name removes nothing.
  void watch(const Fd& dir, const std::string& name);

 private:
  Fd dir_;  // the handler's own descriptor of the temporary's folder
  bool watching_ = false;
};

}  // namespace host
