// Where the log goes, for whoever must choose it: startLog() chooses the settings file's level
// and /dev/log; the unit tests a level and a socket of their own.
#pragma once

#include <string>

#include "host/log/log.h"

namespace host {

// Logs at `level` to the datagram socket at `socketPath`, opened on the first line. Replaces
// (and closes) what an earlier start chose.
void startLogTo(LogLevel level, std::string socketPath);

}  // namespace host
