#include "host/base/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

namespace host {
namespace {

constexpr std::array<int, 4> kEndingSignals{SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// The settings to restore, for the signal handler; only set while the echo is off.
termios savedSettings{};
volatile sig_atomic_t echoIsOff = 0;

void restoreAndEnd(int signal) {
  if (echoIsOff != 0) (void)::tcsetattr(STDIN_FILENO, TCSANOW, &savedSettings);
  (void)::signal(signal, SIG_DFL);
  (void)::raise(signal);
}

// Switches the echo off for its lifetime, and the handlers that would put it back on.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &savedSettings) != 0) return;
    installed_ = true;
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      struct sigaction action {};
      action.sa_handler = restoreAndEnd;
      (void)::sigaction(kEndingSignals[i], &action, &previous_[i]);
    }
    termios quiet = savedSettings;
    quiet.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK);
    // Whatever was typed before the prompt was seen is thrown away, as getpass does.
    echoIsOff = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0 ? 1 : 0;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    // TCSANOW: what was typed after the line stays for the next read.
    if (echoIsOff != 0) (void)::tcsetattr(STDIN_FILENO, TCSANOW, &savedSettings);
    echoIsOff = 0;
    if (!installed_) return;
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      (void)::sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }
  }
  [[nodiscard]] bool active() const { return echoIsOff != 0; }

 private:
  std::array<struct sigaction, kEndingSignals.size()> previous_{};
  bool installed_ = false;
};

void writeToError(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One byte at a time, so that nothing after the line end is taken from the terminal.
std::optional<std::size_t> readLine(char* out, std::size_t limit) {
  std::size_t size = 0;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return size;
    if (size == limit) return std::nullopt;
    out[size++] = c;
  }
}

}  // namespace

bool isTerminal(Stream stream) {
  const int fd = stream == Stream::input    ? STDIN_FILENO
                 : stream == Stream::output ? STDOUT_FILENO
                                            : STDERR_FILENO;
  return ::isatty(fd) == 1;
}

std::optional<Secret> readSecretWithoutEcho(std::string_view prompt, std::size_t limit) {
  auto buffer = std::make_unique_for_overwrite<char[]>(limit + 1);
  std::optional<std::size_t> size;
  {
    const EchoOff quiet;
    if (!quiet.active()) return std::nullopt;
    writeToError(prompt);
    size = readLine(buffer.get(), limit);
  }
  // The line end that ended the typing was not echoed.
  writeToError("\n");
  std::optional<Secret> out;
  if (size) out = Secret(std::string_view(buffer.get(), *size));
  wipeBytes(buffer.get(), limit + 1);
  return out;
}

}  // namespace host
