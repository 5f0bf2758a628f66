/*
 * Builds XML property lists by joining strings; ids go in as they stand, so callers pass text that
 * needs no XML escaping.
 */
#include "sample_lists.h"

namespace testing_support {

std::string activeServers(const std::vector<std::string>& ids) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "\t<key>ActiveServers</key>\n\t<array>\n";
  for (const std::string& id : ids) xml += "\t\t<string>" + id + "</string>\n";
  return xml + "\t</array>\n</dict>\n</plist>\n";
}

std::string bothServices() { return activeServers({kL2tpId, kPptpId}); }

}  // namespace testing_support
