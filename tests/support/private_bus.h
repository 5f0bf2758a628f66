// A private system bus for one sandbox run: dbus-daemon listening on the sandbox's
// /run/dbus/system_bus_socket, and a listener that records every signal of interface
// com.brindlex.Quon together with the mode a watched file had when the signal arrived.
#pragma once

#include <string>
#include <vector>

#include "sandbox.h"

namespace e2e {

inline constexpr const char* kBusSocketInside = "/run/dbus/system_bus_socket";

struct BusSignal {
  std::string member;
  std::string path;
  std::string interface;
  std::string signature;  // "" for a signal without arguments
  std::string mode;       // of the watched file at receipt, "0644", or "missing"
};

class PrivateBus {
 public:
  explicit PrivateBus(Sandbox& box, std::string watched = kUserList);

  // Options for one run: the bus and the listener start (and are ready) before the helper;
  // the steps `more` run after it; then an end marker is sent from another connection and the
  // listener is waited for, so that every signal sent before it is recorded.
  [[nodiscard]] RunOptions options(const steps::Steps& more = {}) const;

  // What the listener recorded in the last run, in order of arrival.
  [[nodiscard]] std::vector<BusSignal> signals() const;
  // Whether the listener of that run got the end marker: its record is complete.
  [[nodiscard]] static bool complete(const RunResult& run);

 private:
  Sandbox& box_;
  std::string watched_;
};

// A step that leaves a socket file at the bus's place with nobody listening on it: a listener
// that accepts nothing, ended after a while.
steps::Step socketNobodyListensOn();

// A step that runs the helper as the front-end does (real uid kUser, effective uid 0).
steps::Step helperStep(const std::vector<std::string>& args);

}  // namespace e2e
