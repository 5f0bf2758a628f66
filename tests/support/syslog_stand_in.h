// A stand-in for the system log: a datagram socket on the host side, bound at /dev/log inside
// the sandbox (after its --dev), whose lines the test reads without waiting.
#pragma once

#include <string>
#include <vector>

#include "sandbox.h"
#include "temp_dir.h"

namespace e2e {

class SyslogStandIn {
 public:
  // The socket in a scratch folder of its own.
  SyslogStandIn();
  // The socket at `hostPath`, in a folder that exists (a scratch root's), removed at the end.
  explicit SyslogStandIn(std::string hostPath);
  SyslogStandIn(const SyslogStandIn&) = delete;
  SyslogStandIn& operator=(const SyslogStandIn&) = delete;
  ~SyslogStandIn();

  // Where the socket is, on the host side.
  [[nodiscard]] const std::string& path() const { return path_; }
  // The bubblewrap arguments that put the socket at /dev/log; append them to
  // RunOptions::bwrapArgs.
  [[nodiscard]] std::vector<std::string> bwrapArgs() const;
  // The lines received since the last call, whole.
  [[nodiscard]] std::vector<std::string> lines();
  // Fills the socket's queue until a sender would have to wait, and never reads it.
  void fill();

 private:
  void bindSocket();

  testing_support::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

// Switches the helper's log on: /etc/quon/helper.conf with `log = LEVEL`, root's, 0644.
void writeLogSettings(Sandbox& box, const std::string& level);

// The message of a syslog line, after "quon-helper[PID]: ", with its priority in front:
// "<85>refused ...".
[[nodiscard]] std::string messageOf(const std::string& line);

}  // namespace e2e
