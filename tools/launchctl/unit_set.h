// The units a job becomes: its service, and the socket, timer and path units that start it,
// each with the target that pulls it in where launchd would start or arm it at load.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "job.h"

namespace launchctl {

struct UnitFile {
  std::string name;
  std::string text;
  std::string wantedBy;  // the target that starts it at boot; empty: loaded only
};

// The unit files of `job`, loaded from the list at `listPath`; the service comes first.
[[nodiscard]] std::vector<UnitFile> unitFilesOf(const Job& job, std::string_view listPath);

}  // namespace launchctl
