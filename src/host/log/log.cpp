#include "host/log/log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "host/base/fd.h"
#include "host/log/log_line.h"
#include "host/log/log_settings.h"
#include "host/log/log_sink.h"

namespace host {
namespace {

struct LogState {
  LogLevel level = LogLevel::off;
  std::string socketPath;
  Fd socket;
  bool opened = false;  // the socket was tried once: a missing log is not asked again
};

LogState& logState() {
  static LogState state;
  return state;
}

// A datagram socket connected to `path`; connecting neither blocks nor waits for a reader.
Fd connectDatagram(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return Fd();
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return Fd();
  return fd;
}

void openOnce(LogState& state) {
  if (state.opened) return;
  state.opened = true;
  state.socket = connectDatagram(state.socketPath);
}

// Sends one line, or loses it: a missing reader, a full queue or any error drops the line.
void sendLine(LogSeverity severity, const std::string& message) {
  LogState& state = logState();
  openOnce(state);
  if (!state.socket) return;
  const std::string line = formatLogLine(severity, message, std::time(nullptr), ::getpid());
  (void)::send(state.socket.get(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

bool logsRefusals() { return logState().level != LogLevel::off; }

std::string errnoName(int errorNumber) {
  const int number = std::abs(errorNumber);
  const char* name = ::strerrorname_np(number);
  return name != nullptr ? name : "errno " + std::to_string(number);
}

}  // namespace

void startLogTo(LogLevel level, std::string socketPath) {
  LogState& state = logState();
  state.level = level;
  state.socketPath = std::move(socketPath);
  state.socket.reset();
  state.opened = false;
}

void startLog() { startLogTo(readLogLevel("/etc/quon", "helper.conf"), "/dev/log"); }

void openLogNow() {
  if (logsRefusals()) openOnce(logState());
}

void logRun(std::string_view word, unsigned callerUid, bool succeeded) {
  if (logState().level != LogLevel::all) return;
  sendLine(LogSeverity::info, escapeForLog(word) + ", caller uid " + std::to_string(callerUid) +
                                  (succeeded ? ": succeeded" : ": failed"));
}

void logRefusal(std::string_view path, std::string_view reason) {
  if (!logsRefusals()) return;
  sendLine(LogSeverity::notice, "refused " + escapeForLog(path) + ": " + escapeForLog(reason));
}

void logFailure(std::string_view what, int errorNumber) {
  if (!logsRefusals()) return;
  sendLine(LogSeverity::err, escapeForLog(what) + ": " + errnoName(errorNumber));
}

}  // namespace host
