// quonHelper: runs the enrolment tool and answers its prompts while waiting for it to end.
#pragma once

#include <string>
#include <string_view>

#include "host/base/secret.h"
#include "host/proc/piped_child.h"

namespace directory {

class quonHelper {
 public:
  // Runs the enrolment tool for `node` and answers its prompts with the administrator's name
  // and password. True when the tool failed: it exited with a status above 0 or was ended by
  // a signal, it was told to end (time limit, or a stop signal to the helper), or it could
  // not be run (missing, not safe to run as root, or not startable).
  [[nodiscard]] bool addKeyAccountToDirectory(std::string_view node, std::string_view adminName,
                                              const host::Secret& adminPassword);

  // Handles one chunk of the tool's output; an empty chunk is the end of it.
  void getData(std::string_view data);

 private:
  // The getData fuzzer sets the fields and feeds chunks without running a tool.
  friend struct QuonHelperProbe;

  host::PipedChild vpnadd;
  std::string username;
  host::Secret password;
};

}  // namespace directory
