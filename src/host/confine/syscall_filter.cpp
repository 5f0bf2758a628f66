#include "host/confine/syscall_filter.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <vector>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <seccomp.h>

#include "host/base/fd.h"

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

// libseccomp's program for `context`, through a memory file (its 2.5 exports to a descriptor
// only); empty when that failed.
std::vector<sock_filter> exportProgram(void* context) {
  const Fd file(static_cast<int>(::syscall(SYS_memfd_create, "filter", MFD_CLOEXEC)));
  if (!file || seccomp_export_bpf(context, file.get()) != 0) return {};
  const off_t size = ::lseek(file.get(), 0, SEEK_END);
  if (size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0) return {};
  std::vector<sock_filter> program(static_cast<std::size_t>(size) / sizeof(sock_filter));
  const auto bytes = static_cast<std::size_t>(size);
  if (::pread(file.get(), program.data(), bytes, 0) != size) return {};
  return program;
}

}  // namespace

void SyscallFilter::ContextRelease::operator()(void* context) const { seccomp_release(context); }

SyscallFilter::SyscallFilter() : context_(seccomp_init(SCMP_ACT_KILL_PROCESS)) {
  // A call through another architecture's numbering (int 0x80) ends the process as well.
  // A binary tree of call numbers rather than a list: the kernel, which runs the filter for
  // every call number when it loads it, then loads a long list several times faster.
  if (!context_ ||
      seccomp_attr_set(context_.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) != 0 ||
      seccomp_attr_set(context_.get(), SCMP_FLTATR_CTL_OPTIMIZE, 2) != 0) {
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
  if (spoiled_) return false;
  std::vector<sock_filter> program = exportProgram(context_.get());
  if (program.empty()) return false;
  // Call number -1 runs nothing in the kernel, which answers ENOSYS: it is what a tracer makes
  // of a call whose failure it injects (strace's fault tests). Allowed, such a call fails as
  // the tracer meant instead of ending the process.
  const std::array<sock_filter, 3> skipped = {{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0xffffffffU, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  }};
  program.insert(program.begin(), skipped.begin(), skipped.end());
  const sock_fprog loaded{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0U, &loaded) == 0;
}

}  // namespace host
