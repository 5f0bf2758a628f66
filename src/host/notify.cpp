#include "host/notify.h"

#include <systemd/sd-bus.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "host/shared_library.h"
#include "names.h"

namespace host {
namespace {

// A bus that accepts the connection but never answers must not hold the helper for long.
constexpr uint64_t kBusDeadlineUsec = 3'000'000;

// The functions of sd-bus the notification uses, each named as in libsystemd.
struct SdBus {
  decltype(&::sd_bus_new) sd_bus_new;
  decltype(&::sd_bus_set_address) sd_bus_set_address;
  decltype(&::sd_bus_set_bus_client) sd_bus_set_bus_client;
  decltype(&::sd_bus_start) sd_bus_start;
  decltype(&::sd_bus_emit_signal) sd_bus_emit_signal;
  decltype(&::sd_bus_is_ready) sd_bus_is_ready;
  decltype(&::sd_bus_get_n_queued_write) sd_bus_get_n_queued_write;
  decltype(&::sd_bus_process) sd_bus_process;
  decltype(&::sd_bus_wait) sd_bus_wait;
  decltype(&::sd_bus_close_unref) sd_bus_close_unref;
};

// libsystemd and what it pulls in are loaded by "show" alone, the one command that needs them;
// without them no bus is reachable.
std::optional<SdBus> loadSdBus() {
  const SharedLibrary so(QUON_LIBSYSTEMD_SONAME);
  SdBus b{};
#define QUON_BIND(name) so.bind(#name, b.name)
  const bool complete = QUON_BIND(sd_bus_new) && QUON_BIND(sd_bus_set_address) &&
                        QUON_BIND(sd_bus_set_bus_client) && QUON_BIND(sd_bus_start) &&
                        QUON_BIND(sd_bus_emit_signal) && QUON_BIND(sd_bus_is_ready) &&
                        QUON_BIND(sd_bus_get_n_queued_write) && QUON_BIND(sd_bus_process) &&
                        QUON_BIND(sd_bus_wait) && QUON_BIND(sd_bus_close_unref);
#undef QUON_BIND
  return complete ? std::optional<SdBus>(b) : std::nullopt;
}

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
Bus connectSystemBus(const SdBus& b) {
  sd_bus* raw = nullptr;
  if (b.sd_bus_new(&raw) < 0) return Bus(nullptr, {b.sd_bus_close_unref});
  Bus bus(raw, {b.sd_bus_close_unref});
  if (b.sd_bus_set_address(bus.get(), names::kSystemBusAddress) < 0 ||
      b.sd_bus_set_bus_client(bus.get(), 1) < 0 || b.sd_bus_start(bus.get()) < 0) {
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

void postDistributedNotification(const char* name) {
  const std::optional<SdBus> sdBus = loadSdBus();
  if (!sdBus) return;
  const Bus bus = connectSystemBus(*sdBus);
  if (!bus) return;
  const char* noArguments = nullptr;
  if (sdBus->sd_bus_emit_signal(bus.get(), names::kNotifyPath, names::kNotifyInterface, name,
                                noArguments) >= 0) {
    writeOut(*sdBus, bus.get());
  }
}

}  // namespace host
