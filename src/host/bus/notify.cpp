#include "host/bus/notify.h"

#include <time.h>

#include <cstdint>
#include <memory>

#include <systemd/sd-bus.h>

#include "host/base/library_functions.h"

namespace host {
namespace {

// A bus that accepts the connection but never answers must not hold the helper for long.
constexpr uint64_t kBusDeadlineUsec = 3'000'000;

// The functions of sd-bus the notification uses.
// clang-format off
#define QUON_SDBUS_FUNCTIONS(X)                                                          \
  X(sd_bus_new) X(sd_bus_set_address) X(sd_bus_set_bus_client) X(sd_bus_start)           \
  X(sd_bus_emit_signal) X(sd_bus_is_ready) X(sd_bus_get_n_queued_write) X(sd_bus_process) \
  X(sd_bus_wait) X(sd_bus_close_unref)
QUON_LIBRARY_FUNCTIONS(SdBus, QUON_SDBUS_FUNCTIONS);
// clang-format on

// libsystemd and what it pulls in are loaded by "show" alone, the one command that needs them;
// without them no bus is reachable.
const SdBus* sdBus() { return loadFunctions<SdBus>(QUON_LIBSYSTEMD_SONAME); }

// Without a flush: writeOut() has written everything or given up on the bus.
struct CloseBus {
  decltype(&::sd_bus_close_unref) close;
  void operator()(sd_bus* bus) const { close(bus); }
};
using Bus = std::unique_ptr<sd_bus, CloseBus>;

uint64_t nowUsec() {
  timespec ts{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000 + uint64_t(ts.tv_nsec) / 1'000;
}

// A fixed address and no sd_bus_open_system(): the caller's environment never picks the bus.
Bus connectBus(const SdBus& b, const char* address) {
  sd_bus* raw = nullptr;
  if (b.sd_bus_new(&raw) < 0) return Bus(nullptr, {b.sd_bus_close_unref});
  Bus bus(raw, {b.sd_bus_close_unref});
  if (b.sd_bus_set_address(bus.get(), address) < 0 || b.sd_bus_set_bus_client(bus.get(), 1) < 0 ||
      b.sd_bus_start(bus.get()) < 0) {
    bus.reset();
  }
  return bus;
}

// sd_bus_flush() would wait for the handshake with sd-bus's own timeouts (far too long
// here); this drives the connection until the queue is written, within our deadline.
void writeOut(const SdBus& b, sd_bus* bus) {
  const uint64_t deadline = nowUsec() + kBusDeadlineUsec;
  for (;;) {
    uint64_t queued = 0;
    if (b.sd_bus_is_ready(bus) > 0 && b.sd_bus_get_n_queued_write(bus, &queued) >= 0 &&
        queued == 0) {
      return;
    }
    const int processed = b.sd_bus_process(bus, nullptr);
    if (processed < 0) return;
    if (processed > 0) continue;
    const uint64_t now = nowUsec();
    if (now >= deadline || b.sd_bus_wait(bus, deadline - now) < 0) return;
  }
}

}  // namespace

void postDistributedNotification(const NotificationCentre& centre, const char* name) {
  const SdBus* b = sdBus();
  if (b == nullptr) return;
  const Bus bus = connectBus(*b, centre.busAddress);
  if (!bus) return;
  const char* noArguments = nullptr;
  if (b->sd_bus_emit_signal(bus.get(), centre.path, centre.interface, name, noArguments) >= 0) {
    writeOut(*b, bus.get());
  }
}

}  // namespace host
