/*
 * Sets up a D-Bus system bus and a signal recorder for a sandbox run, then reads back what was
 * recorded. The constructor puts the bus configuration and the listener into the sandbox,
 * options() writes the shell that runs them around the helper, and signals() and complete() read
 * the files that run left, so they are called after it.
 */
#include "private_bus.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

namespace e2e {
namespace {

constexpr const char* kConfigInside = "/run/dbus/quon-system.conf";
constexpr const char* kLogInside = "/run/quon-test/bus-signals";
constexpr const char* kReadyInside = "/run/quon-test/bus-ready";
constexpr const char* kStatusInside = "/run/quon-test/bus-listener-status";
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

RunOptions PrivateBus::options(const std::string& more) const {
  const std::string ready = kReadyInside;
  const std::string listener = kListenerInside;
  RunOptions o;
  // Old records go first, since a leftover ready file would end the wait below at once. The wait
  // gives up after 1000 sleeps of 0.01 s, about ten seconds.
  o.before = "rm -f " + std::string(kLogInside) + " " + ready + " " + kStatusInside + "\n" +
             "dbus-daemon --config-file=" + kConfigInside + " --fork --nopidfile\n" + listener +
             " listen " + kLogInside + " " + ready + " '" + watched_ + "' & QUON_LISTENER=$!\n" +
             "i=0; while [ ! -e " + ready +
             " ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n";
  o.after = more + "\n" + listener + " send testDone\n" + "wait $QUON_LISTENER; echo $? >" +
            kStatusInside + "\n";
  // Both are still running when the script waits for the helper's children; the listener is
  // stopped later, in `after`.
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

bool PrivateBus::complete() const {
  return testing_support::readFile(box_.host(kStatusInside)) == "0\n";
}

std::string helperCommand(const std::string& args) {
  return "setpriv --ruid=" + std::to_string(kUser) + " --euid=0 --clear-groups " + kHelperInside +
         " " + args;
}

}  // namespace e2e
