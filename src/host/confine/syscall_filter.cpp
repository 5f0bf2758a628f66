#include "host/confine/syscall_filter.h"

#include <array>
#include <cstddef>

#include <seccomp.h>

namespace host {
namespace {

#ifdef QUON_SANITIZED
// What AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer call by themselves: their
// allocator maps and gives back memory, their locks wait, and a report is written to standard
// error after it tried to read the process's maps (a Landlock domain refuses those opens, and
// the report comes out without names).
constexpr std::array kSanitizerCalls{
    "mmap",   "munmap", "mprotect", "madvise",     "mremap",      "write",
    "getpid", "gettid", "futex",    "sched_yield", "sigaltstack", "rt_sigprocmask",
    "open",   "openat", "read",     "readlink",    "close",       "exit_group",
};
#endif

}  // namespace

void SyscallFilter::ContextRelease::operator()(void* context) const { seccomp_release(context); }

SyscallFilter::SyscallFilter() : context_(seccomp_init(SCMP_ACT_KILL_PROCESS)) {
  // A call through another architecture's numbering (int 0x80) ends the process as well.
  if (!context_ ||
      seccomp_attr_set(context_.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) != 0) {
    spoiled_ = true;
  }
#ifdef QUON_SANITIZED
  for (const char* name : kSanitizerCalls) allow(name);
  allow("ioctl", {{0, 2}});  // whether standard error is a terminal, for a report's colours
#endif
}

SyscallFilter& SyscallFilter::allow(const char* name) { return allow(name, {}); }

SyscallFilter& SyscallFilter::allow(const char* name,
                                    std::initializer_list<ArgumentIs> conditions) {
  add(SCMP_ACT_ALLOW, name, conditions);
  return *this;
}

SyscallFilter& SyscallFilter::fail(const char* name, int error) {
  add(SCMP_ACT_ERRNO(static_cast<uint32_t>(error)), name, {});
  return *this;
}

void SyscallFilter::add(uint32_t action, const char* name,
                        std::initializer_list<ArgumentIs> conditions) {
  const int call = seccomp_syscall_resolve_name(name);
  constexpr std::size_t kMaxArguments = 6;
  if (!context_ || call == __NR_SCMP_ERROR || conditions.size() > kMaxArguments) {
    spoiled_ = true;
    return;
  }
  std::array<scmp_arg_cmp, kMaxArguments> compare{};
  std::size_t n = 0;
  for (const ArgumentIs& c : conditions) {
    compare[n++] = {c.index, SCMP_CMP_MASKED_EQ, c.mask, c.value};
  }
  if (seccomp_rule_add_array(context_.get(), action, call, static_cast<unsigned>(n),
                             compare.data()) != 0) {
    spoiled_ = true;
  }
}

bool SyscallFilter::load() {
  // libseccomp sets no_new_privs before it loads (its default, SCMP_FLTATR_CTL_NNP).
  return !spoiled_ && seccomp_load(context_.get()) == 0;
}

}  // namespace host
