#include "private_bus.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

namespace e2e {
namespace {

constexpr const char* kConfigInside = "/run/dbus/quon-system.conf";
constexpr const char* kLogInside = "/run/quon-test/bus-signals";
constexpr const char* kReadyInside = "/run/quon-test/bus-ready";
constexpr const char* kListenerStep = "bus-listener";
constexpr const char* kListenerInside = "/bin/quon-buslisten";

}  // namespace

PrivateBus::PrivateBus(Sandbox& box, std::string watched)
    : box_(box), watched_(std::move(watched)) {
  // A system bus that lets everyone send and receive signals.
  box_.write(kConfigInside, testing_support::readFile(QUON_BUS_CONFIG));
  const std::string listener = box_.host(kListenerInside);
  // A second PrivateBus on the same sandbox finds the listener in place, and copy_file would throw
  // on an existing target.
  if (!std::filesystem::exists(listener)) {
    std::filesystem::copy_file(QUON_BUS_LISTENER_BINARY, listener);
    ::chmod(listener.c_str(), 0755);
  }
}

RunOptions PrivateBus::options(const steps::Steps& more) const {
  RunOptions o;
  steps::Step listener =
      steps::program({kListenerInside, "listen", kLogInside, kReadyInside, watched_});
  listener.name = kListenerStep;
  listener.background = true;
  listener.mayFail = true;  // complete() says whether it got the end marker
  steps::Step ready;
  ready.waitFor = kReadyInside;
  o.before = {steps::program({"rm", "-f", kLogInside, kReadyInside}),
              steps::program({"dbus-daemon", std::string("--config-file=") + kConfigInside,
                              "--fork", "--nopidfile"}),
              listener, ready};
  steps::Step ended;
  ended.await = kListenerStep;
  o.after = more;
  o.after.insert(o.after.end(), {steps::program({kListenerInside, "send", "testDone"}), ended});
  o.settleExcept = {"dbus-daemon", "quon-buslisten"};
  return o;
}

std::vector<BusSignal> PrivateBus::signals() const {
  std::vector<BusSignal> out;
  std::istringstream lines(testing_support::readFile(box_.host(kLogInside)));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    BusSignal s;
    fields >> s.member >> s.path >> s.interface >> s.signature >> s.mode;
    // Drops one character at each end: "(s)" becomes "s" and "()" becomes "".
    if (s.signature.size() >= 2) s.signature = s.signature.substr(1, s.signature.size() - 2);
    out.push_back(std::move(s));
  }
  return out;
}

bool PrivateBus::complete(const RunResult& run) {
  const steps::StepResult* listener = steps::find(run.steps, kListenerStep);
  return listener != nullptr && listener->status == 0;
}

steps::Step socketNobodyListensOn() {
  steps::Step mute = steps::program({"timeout", "0.5", kListenerInside, "mute", kBusSocketInside});
  mute.mayFail = true;  // timeout ends it
  mute.expected = {{kBusSocketInside, steps::ExpectedFile::State::present}};
  return mute;
}

steps::Step helperStep(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kHelperInside};
  argv.insert(argv.end(), args.begin(), args.end());
  return steps::programAs(kFrontEnd, std::move(argv));
}

}  // namespace e2e
