#include "unit_set.h"

#include "unit_file.h"

namespace launchctl {

std::vector<UnitFile> unitFilesOf(const Job& job, std::string_view listPath) {
  std::vector<UnitFile> files;
  files.push_back(
      {job.unitName, unitFileText(job, listPath), startsAtLoad(job) ? "multi-user.target" : ""});
  return files;
}

}  // namespace launchctl
