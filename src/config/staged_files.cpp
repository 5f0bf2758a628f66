#include "config/staged_files.h"

namespace config {

void installUsers() {}
void installRemoteAccess() {}
void copyStartup() {}

}  // namespace config
