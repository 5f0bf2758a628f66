#include "host/notify.h"

#include <systemd/sd-bus.h>
#include <time.h>

#include <cstdint>

#include "host/unique.h"
#include "names.h"

namespace host {
namespace {

// A bus that accepts the connection but never answers must not hold the helper for long.
constexpr uint64_t kBusDeadlineUsec = 3'000'000;

// Without a flush: writeOut() has written everything or given up on the bus.
using Bus = Unique<sd_bus, sd_bus_close_unref>;

uint64_t nowUsec() {
  timespec ts{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000 + uint64_t(ts.tv_nsec) / 1'000;
}

// A fixed address and no sd_bus_open_system(): the caller's environment never picks the bus.
Bus connectSystemBus() {
  sd_bus* raw = nullptr;
  if (::sd_bus_new(&raw) < 0) return Bus();
  Bus bus(raw);
  if (::sd_bus_set_address(bus.get(), names::kSystemBusAddress) < 0 ||
      ::sd_bus_set_bus_client(bus.get(), 1) < 0 || ::sd_bus_start(bus.get()) < 0) {
    return Bus();
  }
  return bus;
}

// sd_bus_flush() would wait for the handshake with sd-bus's own timeouts (far too long
// here); this drives the connection until the queue is written, within our deadline.
void writeOut(sd_bus* bus) {
  const uint64_t deadline = nowUsec() + kBusDeadlineUsec;
  for (;;) {
    uint64_t queued = 0;
    if (::sd_bus_is_ready(bus) > 0 && ::sd_bus_get_n_queued_write(bus, &queued) >= 0 &&
        queued == 0) {
      return;
    }
    const int processed = ::sd_bus_process(bus, nullptr);
    if (processed < 0) return;
    if (processed > 0) continue;
    const uint64_t now = nowUsec();
    if (now >= deadline || ::sd_bus_wait(bus, deadline - now) < 0) return;
  }
}

}  // namespace

void postDistributedNotification(const char* name) {
  const Bus bus = connectSystemBus();
  if (!bus) return;
  const char* noArguments = nullptr;
  if (::sd_bus_emit_signal(bus.get(), names::kNotifyPath, names::kNotifyInterface, name,
                           noArguments) >= 0) {
    writeOut(bus.get());
  }
}

}  // namespace host
