#include "host/proc/cgroup_exit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <systemd/sd-bus.h>

#include "host/base/library_functions.h"
#include "host/proc/cgroup.h"

namespace host {
namespace {

constexpr const char* kSystemBus = "unix:path=/run/dbus/system_bus_socket";
constexpr const char* kOwnCgroup = "quon-helper";
// How long systemd may take to answer and to move the process: the command waits meanwhile.
constexpr std::uint64_t kScopeDeadlineUsec = 3'000'000;

// clang-format off
#define QUON_SCOPE_FUNCTIONS(X)                                                            \
  X(sd_bus_new) X(sd_bus_set_address) X(sd_bus_set_bus_client) X(sd_bus_start)             \
  X(sd_bus_set_method_call_timeout) X(sd_bus_call_method) X(sd_bus_message_unref)         \
  X(sd_bus_error_free) X(sd_bus_close_unref)
QUON_LIBRARY_FUNCTIONS(ScopeBus, QUON_SCOPE_FUNCTIONS);
// clang-format on

// libsystemd is loaded only by a helper that has to move: the usual start never maps it.
const ScopeBus* scopeBus() { return loadFunctions<ScopeBus>(QUON_LIBSYSTEMD_SONAME); }

std::uint64_t nowUsec() {
  timespec ts{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1'000'000 + std::uint64_t(ts.tv_nsec) / 1'000;
}

// Asks systemd for the scope `name` in system.slice holding this process. True once systemd
// took the job; the move itself follows.
bool askForScope(const std::string& name) {
  // Where systemd is not the service manager, nobody would answer.
  if (::access("/run/systemd/system", F_OK) != 0) return false;
  const ScopeBus* b = scopeBus();
  if (b == nullptr) return false;
  sd_bus* raw = nullptr;
  if (b->sd_bus_new(&raw) < 0) return false;
  const std::unique_ptr<sd_bus, decltype(b->sd_bus_close_unref)> bus(raw, b->sd_bus_close_unref);
  // A fixed address: the caller's environment never picks the bus.
  if (b->sd_bus_set_address(raw, kSystemBus) < 0 || b->sd_bus_set_bus_client(raw, 1) < 0 ||
      b->sd_bus_set_method_call_timeout(raw, kScopeDeadlineUsec) < 0 || b->sd_bus_start(raw) < 0) {
    return false;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int rc = b->sd_bus_call_method(
      raw, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
      "org.freedesktop.systemd1.Manager", "StartTransientUnit", &error, &reply, "ssa(sv)a(sa(sv))",
      name.c_str(), "fail", 3, "PIDs", "au", 1, static_cast<std::uint32_t>(::getpid()), "Slice",
      "s", "system.slice", "Description", "s", "quon-helper, out of its caller's cgroup", 0);
  b->sd_bus_error_free(&error);
  if (reply != nullptr) b->sd_bus_message_unref(reply);
  return rc >= 0;
}

// Makes the cgroup of root's under the hierarchy's root (where only root may make one) and
// moves this process into it.
bool moveIntoOwnCgroup(const Fd& root) {
  if (::mkdirat(root.get(), kOwnCgroup, 0755) != 0 && errno != EEXIST) return false;
  const Fd folder(
      ::openat(root.get(), kOwnCgroup, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // One made by anyone else, or opened up since, is no way out.
  if (!folder || !isOutOfCallersReach(root, std::string("/") + kOwnCgroup)) return false;
  const Fd procs(::openat(folder.get(), "cgroup.procs", O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  const std::string pid = std::to_string(::getpid()) + "\n";
  return procs && ::write(procs.get(), pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
}

// Whether /proc/self/cgroup shows `expected` (or, for a scope, a path ending in it) before the
// deadline, and that place is out of the caller's reach.
bool arrivedAt(const Fd& root, const std::string& expected, std::uint64_t deadline) {
  for (;;) {
    const std::optional<CgroupPlace> now = currentCgroup();
    if (now && (now->path == expected || now->path.ends_with("/" + expected))) {
      return isOutOfCallersReach(root, now->path);
    }
    if (nowUsec() >= deadline) return false;
    const timespec nap{0, 1'000'000};
    (void)::nanosleep(&nap, nullptr);
  }
}

}  // namespace

CgroupOutcome leaveCallersCgroup() {
  const std::optional<CgroupPlace> place = currentCgroup();
  if (!place) return {CgroupExit::noHierarchy, ""};
  const Fd root(::open(place->mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (isOutOfCallersReach(root, place->path)) return {CgroupExit::outOfReach, ""};
  if (root) {
    const std::string scope = "quon-helper-" + std::to_string(::getpid()) + ".scope";
    if (askForScope(scope) && arrivedAt(root, scope, nowUsec() + kScopeDeadlineUsec)) {
      return {CgroupExit::moved, ""};
    }
    if (moveIntoOwnCgroup(root) && arrivedAt(root, std::string("/") + kOwnCgroup, nowUsec())) {
      return {CgroupExit::moved, ""};
    }
  }
  return {CgroupExit::stuck, place->mountPoint + place->path};
}

}  // namespace host
