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

// The unit of another kind beside the job's service "L.service": "L.socket", "L@.service"...
[[nodiscard]] std::string unitOfKind(const std::string& serviceName, std::string_view suffix);

// The kinds of unit a job may have beside its service, in the order they are stopped.
inline constexpr std::string_view kTriggerKinds[] = {".socket", ".timer", ".path"};

// The unit files of `job`, loaded from the list at `listPath`; the service (or, for a job that
// takes each connection, its template) comes first.
[[nodiscard]] std::vector<UnitFile> unitFilesOf(const Job& job, std::string_view listPath);

}  // namespace launchctl
