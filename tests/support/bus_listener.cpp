// A test listener on the sandbox's private system bus, run inside the sandbox.
//
//   quon-buslisten listen LOG READY WATCHED   records every signal of interface
//       com.brindlex.Quon as one line "member path interface signature mode" in LOG, where
//       mode is that of WATCHED at receipt ("missing" when absent); creates READY once the
//       match is in place; ends at the signal "testDone", or after 20 seconds.
//   quon-buslisten send MEMBER                sends that signal (the end marker).
//   quon-buslisten mute SOCKET                listens on SOCKET and accepts connections but
//       never answers: a bus that hangs.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

namespace {

constexpr const char* kAddress = "unix:path=/run/dbus/system_bus_socket";
constexpr const char* kPath = "/com/brindlex/Quon";
constexpr const char* kInterface = "com.brindlex.Quon";

sd_bus* connect() {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, kAddress) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

std::string modeOf(const char* path) {
  struct stat st {};
  if (lstat(path, &st) != 0) return "missing";
  char mode[8];
  (void)std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
  return mode;
}

std::string orUnknown(const char* s) { return s != nullptr ? s : "?"; }

struct Listener {
  const char* log;
  const char* watched;
  bool done = false;
};

int onSignal(sd_bus_message* m, void* data, sd_bus_error*) {
  auto* l = static_cast<Listener*>(data);
  const char* member = sd_bus_message_get_member(m);
  const char* sig = sd_bus_message_get_signature(m, 1);
  if (member != nullptr && std::strcmp(member, "testDone") == 0) {
    l->done = true;
    return 0;
  }
  const std::string line = orUnknown(member) + " " + orUnknown(sd_bus_message_get_path(m)) + " " +
                           orUnknown(sd_bus_message_get_interface(m)) + " [" + (sig ? sig : "") +
                           "] " + modeOf(l->watched) + "\n";
  const int fd = open(l->log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!write(fd, line.data(), line.size());
    close(fd);
  }
  return 0;
}

int listen(const char* log, const char* ready, const char* watched) {
  sd_bus* bus = connect();
  if (bus == nullptr) return 1;
  Listener l{log, watched};
  const std::string match = std::string("type='signal',interface='") + kInterface + "'";
  if (sd_bus_add_match(bus, nullptr, match.c_str(), onSignal, &l) < 0) return 1;
  const int fd = open(ready, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  close(fd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!l.done && std::chrono::steady_clock::now() < deadline) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return 1;
    if (r == 0) sd_bus_wait(bus, 100'000);
  }
  sd_bus_flush_close_unref(bus);
  return l.done ? 0 : 2;
}

int send(const char* member) {
  sd_bus* bus = connect();
  if (bus == nullptr) return 1;
  const int r = sd_bus_emit_signal(bus, kPath, kInterface, member, nullptr);
  sd_bus_flush_close_unref(bus);
  return r < 0 ? 1 : 0;
}

int mute(const char* path) {
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  unlink(path);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(path, 0666) != 0 || ::listen(s, 16) != 0) {
    return 1;
  }
  std::vector<int> kept;  // held open, never read
  for (;;) {
    const int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) kept.push_back(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "listen" && argc == 5) return listen(argv[2], argv[3], argv[4]);
  if (mode == "send" && argc == 3) return send(argv[2]);
  if (mode == "mute" && argc == 3) return mute(argv[2]);
  (void)std::fprintf(
      stderr, "usage: quon-buslisten listen LOG READY WATCHED | send MEMBER | mute SOCKET\n");
  return 64;
}
