// The key table: what each key of a launch-daemon list means, read into a Job that says what
// systemd is to do. A key the table lacks is ignored with a warning, as launchd ignores keys it
// does not know; a value of the wrong type refuses the whole list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/base/plist_value.h"

namespace launchctl {

// When a job that ended is started again.
enum class Restart { never, always, afterSuccess, afterFailure };

// One socket of "Sockets": the Listen…= setting that carries it and the address it takes.
struct Listener {
  std::string setting;  // ListenStream, ListenDatagram, ListenSequentialPacket
  std::string address;
  std::optional<unsigned> mode;  // SockPathMode, for a socket in the file system
  bool ipv6Only = false;         // SockFamily IPv6
};

// One resource limit: its Limit…= setting, the soft and the hard value where the list gives them.
struct Limit {
  std::string setting;
  std::optional<std::uint64_t> soft;
  std::optional<std::uint64_t> hard;
};

struct Job {
  std::string label;
  std::string unitName;
  std::optional<std::string> program;
  std::vector<std::string> arguments;
  std::optional<std::string> userName;
  std::optional<std::string> groupName;
  std::optional<bool> initGroups;
  std::optional<std::string> workingDirectory;
  std::optional<std::string> rootDirectory;
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<unsigned> umask;
  std::optional<std::string> standardInPath;
  std::optional<std::string> standardOutPath;
  std::optional<std::string> standardErrorPath;
  std::optional<Restart> keepAlive;
  std::optional<bool> onDemand;  // KeepAlive's older opposite; KeepAlive wins where both are
  bool runAtLoad = false;
  std::optional<std::uint32_t> exitTimeOut;  // seconds, 0: no limit
  std::optional<std::uint32_t> throttleInterval;
  std::optional<int> nice;
  bool lowPriorityIO = false;
  bool abandonProcessGroup = false;
  std::optional<bool> disabled;
  // What starts the job besides load and `start`: its sockets, times and paths.
  std::vector<std::string> socketNames;
  std::vector<Listener> sockets;
  std::optional<bool> inetdWait;  // inetdCompatibility: its "Wait"
  std::optional<std::uint32_t> startInterval;
  std::vector<std::string> calendar;  // OnCalendar= expressions
  std::vector<std::string> watchPaths;
  std::vector<std::string> queueDirectories;
  std::vector<Limit> limits;
};

// Whether systemd accepts each connection and starts one process for it, as inetd does.
[[nodiscard]] bool acceptsEach(const Job& job);

[[nodiscard]] Restart restartOf(const Job& job);
// launchd starts a job at load when it is to run at load or to be kept alive.
[[nodiscard]] bool startsAtLoad(const Job& job);
// The program that is run: Program, else the first of ProgramArguments.
[[nodiscard]] const std::string& programOf(const Job& job);

// A job, or why the list is refused; and one warning for each key left out.
struct JobReading {
  std::optional<Job> job;
  std::string refusal;
  std::vector<std::string> warnings;
};
[[nodiscard]] JobReading readJob(const host::PlistDictionary& list);

// The keys of the table, in its order (for the manual and its test).
[[nodiscard]] std::vector<std::string_view> tableKeys();

}  // namespace launchctl
