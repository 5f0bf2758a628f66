#include "host/fs/interrupted_copy.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace host {
namespace {

constexpr std::array<int, 3> kSignals{SIGINT, SIGQUIT, SIGHUP};

// Read by the handler: written only while the three signals are blocked.
volatile sig_atomic_t temporaryDir = -1;
std::array<char, 256> temporaryName{};
std::array<struct sigaction, kSignals.size()> previous{};
std::array<bool, kSignals.size()> handled{};
// What the caller had blocked is left blocked.
sigset_t maskBefore;

void removeTemporaryAndEnd(int sig) {
  if (temporaryDir >= 0) (void)::unlinkat(temporaryDir, temporaryName.data(), 0);
  // SA_RESETHAND put the default action back: the signal raised here is delivered as soon as
  // the handler returns, and ends the process as it would have without a handler.
  (void)::raise(sig);
}

sigset_t copySignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kSignals) sigaddset(&set, sig);
  return set;
}

}  // namespace

InterruptedCopy::InterruptedCopy() {
  const sigset_t set = copySignals();
  (void)::sigprocmask(SIG_BLOCK, &set, &maskBefore);
}

void InterruptedCopy::watch(const Fd& dir, const std::string& name) {
  if (!watching_ && !name.empty() && name.size() < temporaryName.size()) {
    dir_ = Fd(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 3));
    std::memcpy(temporaryName.data(), name.c_str(), name.size() + 1);
    temporaryDir = dir_.get();
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      struct sigaction current {};
      handled[i] =
          ::sigaction(kSignals[i], nullptr, &current) == 0 && current.sa_handler == SIG_DFL;
      if (!handled[i]) continue;
      struct sigaction action {};
      action.sa_handler = removeTemporaryAndEnd;
      action.sa_flags = SA_RESETHAND;
      sigfillset(&action.sa_mask);
      handled[i] = ::sigaction(kSignals[i], &action, &previous[i]) == 0;
    }
    watching_ = true;
  }
  (void)::sigprocmask(SIG_SETMASK, &maskBefore, nullptr);
}

InterruptedCopy::~InterruptedCopy() {
  const sigset_t set = copySignals();
  (void)::sigprocmask(SIG_BLOCK, &set, nullptr);
  if (watching_) {
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      if (handled[i]) (void)::sigaction(kSignals[i], &previous[i], nullptr);
      handled[i] = false;
    }
    temporaryDir = -1;
  }
  (void)::sigprocmask(SIG_SETMASK, &maskBefore, nullptr);
}

}  // namespace host
