#include "syslog_stand_in.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace e2e {

namespace {

// false when `path` is too long for a socket's address.
bool addressOf(const std::string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

SyslogStandIn::SyslogStandIn() : path_(dir_ / "log") { bindSocket(); }

SyslogStandIn::SyslogStandIn(std::string hostPath) : path_(std::move(hostPath)) { bindSocket(); }

void SyslogStandIn::bindSocket() {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  if (!addressOf(path_, address) ||
      ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    (void)::close(std::exchange(fd_, -1));  // the tests then see no line at all
  }
  // The helper runs as root, or as the caller when its start failed to become root.
  (void)::chmod(path_.c_str(), 0666);
}

SyslogStandIn::~SyslogStandIn() {
  if (fd_ >= 0) (void)::close(fd_);
  (void)::unlink(path_.c_str());
}

std::vector<std::string> SyslogStandIn::bwrapArgs() const { return {"--bind", path_, "/dev/log"}; }

std::vector<std::string> SyslogStandIn::lines() {
  std::vector<std::string> out;
  std::string buffer(65536, '\0');
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) break;
    out.emplace_back(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

void SyslogStandIn::fill() {
  sockaddr_un address{};
  if (!addressOf(path_, address)) return;
  const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const std::string filler(512, 'x');
  for (int sent = 0; sent < 100000; ++sent) {
    if (::sendto(sender, filler.data(), filler.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
      break;
    }
  }
  (void)::close(sender);
}

void writeLogSettings(Sandbox& box, const std::string& level) {
  box.mkdir("/etc/quon", 0755);
  box.write("/etc/quon/helper.conf", "# written by the test\nlog = " + level + "\n", 0644);
}

std::string messageOf(const std::string& line) {
  const std::size_t end = line.find('>');
  const std::size_t start = line.find("]: ");
  if (end == std::string::npos || start == std::string::npos) return line;
  return line.substr(0, end + 1) + line.substr(start + 3);
}

}  // namespace e2e
