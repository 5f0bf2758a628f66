// The system-call allow-lists, as data. quon-filter-compiler turns each into a BPF program when
// the helper is built (compiled_filters.h loads them); the helper itself never builds a filter.
// A list ends the whole process with SIGSYS on any call it does not name, on a call through
// another numbering (x32, i386) and on a listed call whose arguments match no rule.
//
// To add a filter: a FilterId (before `count`), its rules below, and its row in kFilterDefinitions.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace host {

// A condition on one argument of a call: (argument & mask) == value.
struct ArgumentIs {
  unsigned index = 0;
  uint64_t value = 0;
  uint64_t mask = ~uint64_t{0};
};

// One rule: the call `name` (as <sys/syscall.h> names it) where all its conditions hold. Several
// rules for one call: any may match. `error` other than 0 makes the call fail with that errno
// instead of running.
struct CallRule {
  std::string_view name;
  std::array<ArgumentIs, 2> conditions = {};
  unsigned conditionCount = 0;
  int error = 0;
};

constexpr CallRule allow(std::string_view name) { return {name}; }
constexpr CallRule allowIf(std::string_view name, ArgumentIs a) { return {name, {a}, 1}; }
constexpr CallRule allowIf(std::string_view name, ArgumentIs a, ArgumentIs b) {
  return {name, {a, b}, 2};
}

enum class FilterId : uint8_t {
  parseChild,
  createSupportFolder,
  fileChecks,
  delOldStartup,
  users,
  show,
  hide,
  remoteAccess,
  copyStartup,
  delUsers,
  keychain,
  delVpnKey,
  uninstall,
  serverWorker,
  count
};

// The kernel's values the rules name (<sys/mman.h>, <sched.h>, <linux/prctl.h>...), spelt out
// so that this header brings in no system header; compiled_filters.cpp checks them.
namespace abi {
inline constexpr uint64_t kProtWrite = 0x2;
inline constexpr uint64_t kProtExec = 0x4;
inline constexpr uint64_t kMapAnonymous = 0x20;
inline constexpr uint64_t kAfUnix = 1;
// fork() of the C library: clone(CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD).
inline constexpr uint64_t kForkFlags = 0x01000000 | 0x00200000 | 17;
inline constexpr uint64_t kPrSetDumpable = 4;
inline constexpr uint64_t kPrCapBsetRead = 23;
inline constexpr uint64_t kPrSetNoNewPrivs = 38;
inline constexpr uint64_t kSeccompSetModeFilter = 1;
// CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWUSER, CLONE_NEWPID,
// CLONE_NEWNET and CLONE_NEWTIME.
inline constexpr uint64_t kNewNamespaces = 0x7e020080;
}  // namespace abi

// The parse child's pipe ends: it moves them to these numbers before it confines itself, so
// that its list can name them.
inline constexpr int kParseChildInput = 3;
inline constexpr int kParseChildOutput = 4;

namespace filter_rules {

template <std::size_t... N>
constexpr auto join(const std::array<CallRule, N>&... parts) {
  std::array<CallRule, (N + ... + 0)> out{};
  std::size_t at = 0;
  ((std::copy(parts.begin(), parts.end(), out.begin() + static_cast<std::ptrdiff_t>(at)),
    at += parts.size()),
   ...);
  return out;
}

// Memory that is never executable: a mapping or protection with PROT_EXEC matches no rule.
inline constexpr std::array kMemory{
    allow("brk"),
    allowIf("mmap", {2, 0, abi::kProtExec}),
    allowIf("mprotect", {2, 0, abi::kProtExec}),
    allow("munmap"),
    allow("mremap"),
    allow("madvise"),
};

inline constexpr std::array kParseChild =
    join(kMemory, std::array{
                      allowIf("read", {0, kParseChildInput}),
                      allowIf("writev", {0, kParseChildOutput}),
                      allow("exit"),
                      allow("exit_group"),
                  });

// What every command that starts no program does: open, read and look at files (which ones,
// Landlock decides), sync what it changed, and send its log line on the socket it opened before.
// A nap is harmless, and a slow step (a lock, a busy store, a slow file system) may take one.
inline constexpr std::array kCommandBase{
    allow("brk"),        allowIf("mmap", {2, 0, abi::kProtExec}),
    allow("munmap"),     allow("read"),
    allow("openat"),     allow("close"),
    allow("newfstatat"), allow("fcntl"),
    allow("fsync"),      allow("getuid"),
    allow("getpid"),     allow("sendto"),
    allow("exit_group"), allow("clock_nanosleep"),
};

// The mode of an open file changed; its owner and group too.
inline constexpr std::array kModes{allow("fchmod")};
inline constexpr std::array kAttributes{allow("fchmod"), allow("fchown")};

// A folder made through its parent's descriptor.
inline constexpr std::array kMakesFolders = join(kAttributes, std::array{allow("mkdirat")});

// A tree removed through descriptors, entry by entry.
inline constexpr std::array kRemovesTrees{
    allow("getdents64"),
    allow("unlinkat"),
    allow("statx"),
    allow("lseek"),
};

// A file written anew: a temporary with a random name, written, renamed over the old one or
// linked in beside it; stale temporaries swept first, under the install lock.
inline constexpr std::array kWritesFiles = join(kAttributes, std::array{
                                                                 allow("getrandom"),
                                                                 allow("write"),
                                                                 allow("renameat"),
                                                                 allow("linkat"),
                                                                 allow("unlinkat"),
                                                                 allow("getdents64"),
                                                                 allow("lseek"),
                                                                 allow("flock"),
                                                                 allow("clock_nanosleep"),
                                                             });

// A staged file installed: copied in the kernel, with room for it checked first, and removed
// again when ^C, ^\ or a hang-up arrives during the copy (the handler re-raises the signal).
inline constexpr std::array kInstalls = join(kWritesFiles, std::array{
                                                               allow("copy_file_range"),
                                                               allow("sendfile"),
                                                               allow("pread64"),
                                                               allow("sync_file_range"),
                                                               allow("fstatfs"),
                                                               allow("rt_sigaction"),
                                                               allow("rt_sigprocmask"),
                                                               allow("rt_sigreturn"),
                                                               allow("gettid"),
                                                               allow("tgkill"),
                                                           });

// A shared library or converter loaded on first use, after the process confined itself: its
// file mapped executable, never writable and never anonymous memory.
inline constexpr std::array kLoadsLibraries{
    allow("futex"),
    allowIf("mprotect", {2, 0, abi::kProtExec}),  // its relocations made read-only
    allow("mremap"),
    allow("madvise"),
    allowIf("mmap", {2, abi::kProtExec, abi::kProtExec | abi::kProtWrite},
            {3, 0, abi::kMapAnonymous}),
};

// A parse child forked from the command: the fork, the pipes and the wait, and what the child
// does before its own list holds (its ids, limits, descriptors and confinement).
inline constexpr std::array kStartsParseChild{
    allowIf("clone", {0, abi::kForkFlags}),
    allow("set_robust_list"),
    allow("pipe2"),
    allow("writev"),
    allow("pidfd_open"),
    allow("poll"),
    allow("wait4"),
    allow("kill"),
    allow("rt_sigprocmask"),
    allow("rt_sigpending"),
    allow("rt_sigtimedwait"),
    allow("close_range"),
    allow("dup2"),
    allow("geteuid"),
    allow("prlimit64"),
    allow("setgroups"),
    allow("setresgid"),
    allow("setresuid"),
    allowIf("prctl", {0, abi::kPrSetDumpable}),
    allowIf("prctl", {0, abi::kPrSetNoNewPrivs}),
    allow("landlock_create_ruleset"),
    allow("landlock_add_rule"),
    allow("landlock_restrict_self"),
    allowIf("seccomp", {0, abi::kSeccompSetModeFilter}),
};

// The System keychain's store (SQLite): positioned reads and writes, its journal's syncs, the
// checks of its folder.
inline constexpr std::array kKeychainStore{
    allow("pread64"),         allow("pwrite64"), allow("fdatasync"), allow("ftruncate"),
    allow("faccessat2"),      allow("readlink"), allow("geteuid"),   allow("getrandom"),
    allow("clock_nanosleep"),  // a busy store is tried again after a nap
};

// The notification on the system bus.
inline constexpr std::array kMessageBus{
    allowIf("socket", {0, abi::kAfUnix}),
    allow("connect"),
    allow("getsockname"),
    allow("getsockopt"),
    allow("setsockopt"),
    allow("sendmsg"),
    allow("recvmsg"),
    allow("ppoll"),
    allow("geteuid"),
    allow("getegid"),
    allow("getgid"),
    allow("getrandom"),
    allowIf("prctl", {0, abi::kPrCapBsetRead}),  // which capabilities the bus may see
};

inline constexpr std::array<CallRule, 0> kNothing{};
inline constexpr std::array kCreateSupportFolderCalls = kMakesFolders;
inline constexpr std::array kFileChecksCalls =
    join(kWritesFiles, kLoadsLibraries, kStartsParseChild);
inline constexpr std::array kDelOldStartupCalls = kRemovesTrees;
inline constexpr std::array kUsersCalls = join(kInstalls, kMakesFolders);
inline constexpr std::array kShowCalls = join(kModes, kLoadsLibraries, kMessageBus);
inline constexpr std::array kHideCalls = kModes;
inline constexpr std::array kRemoteAccessCalls = join(kInstalls, kMakesFolders);
inline constexpr std::array kCopyStartupCalls = join(kInstalls, kMakesFolders);
inline constexpr std::array kDelUsersCalls = kRemovesTrees;
inline constexpr std::array kKeychainCalls =
    join(kWritesFiles, kMakesFolders, kLoadsLibraries, kKeychainStore);
inline constexpr std::array kDelVpnKeyCalls = join(kWritesFiles, kLoadsLibraries, kKeychainStore);
inline constexpr std::array kUninstallCalls =
    join(kRemovesTrees, kWritesFiles, kLoadsLibraries, kKeychainStore);
// The service commands' worker: it reads and rewrites the launch-daemon lists through its parse
// child, removes the old startup item, switches forwarding in /proc/sys, and tells its unconfined
// parent which tool to start next over a pipe (written and read as any file is).
inline constexpr std::array kServerWorkerCalls =
    join(kWritesFiles, kRemovesTrees, kLoadsLibraries, kStartsParseChild,
         std::array{
             allow("pread64"),
             allow("fstat"),
             allow("statx"),
             allow("fstatfs"),
             allow("fdatasync"),
             allow("faccessat2"),
             allow("getgid"),
             allow("getegid"),
             allow("rt_sigaction"),
             allow("exit"),
             allow("clock_gettime"),
             allow("sched_getaffinity"),
             allowIf("socket", {0, abi::kAfUnix}),
             allow("connect"),
         });

// What the sanitizers' runtime calls by itself in their build: their allocator, their locks, a
// report on standard error, and the leak check at the end, which stops the process's threads
// from a helper thread of its own that traces them.
inline constexpr std::array kSanitizers =
    join(kMemory, std::array{
                      allow("write"),
                      allow("getpid"),
                      allow("gettid"),
                      allow("futex"),
                      allow("sched_yield"),
                      allow("sigaltstack"),
                      allow("rt_sigprocmask"),
                      allow("rt_sigaction"),
                      allow("open"),
                      allow("openat"),
                      allow("read"),
                      allow("readlink"),
                      allow("close"),
                      allow("exit"),
                      allow("exit_group"),
                      allowIf("ioctl", {0, 2}),
                      allowIf("clone", {0, 0, abi::kNewNamespaces}),
                      allow("ptrace"),
                      allow("wait4"),
                      allow("prctl"),
                      allow("getdents64"),
                      allow("lseek"),
                      allow("newfstatat"),
                      allow("fstat"),
                      allow("getppid"),
                      allow("kill"),
                      allow("tgkill"),
                      allow("rt_sigreturn"),
                      allow("munmap"),
                      allow("sched_getaffinity"),
                      allow("pipe2"),
                      allow("getdents"),
                  });

}  // namespace filter_rules

struct FilterDefinition {
  FilterId id;
  std::string_view name;
  std::span<const CallRule> base;
  std::span<const CallRule> extra;  // a command's calls beyond the base (its row names them)
};

inline constexpr std::array<FilterDefinition, static_cast<std::size_t>(FilterId::count)>
    kFilterDefinitions{{
        {FilterId::parseChild, "parse child", filter_rules::kParseChild, filter_rules::kNothing},
        {FilterId::createSupportFolder, "createSupportFolder", filter_rules::kCommandBase,
         filter_rules::kCreateSupportFolderCalls},
        {FilterId::fileChecks, "fileChecks", filter_rules::kCommandBase,
         filter_rules::kFileChecksCalls},
        {FilterId::delOldStartup, "del-oldstartup", filter_rules::kCommandBase,
         filter_rules::kDelOldStartupCalls},
        {FilterId::users, "users", filter_rules::kCommandBase, filter_rules::kUsersCalls},
        {FilterId::show, "show", filter_rules::kCommandBase, filter_rules::kShowCalls},
        {FilterId::hide, "hide", filter_rules::kCommandBase, filter_rules::kHideCalls},
        {FilterId::remoteAccess, "remote-access", filter_rules::kCommandBase,
         filter_rules::kRemoteAccessCalls},
        {FilterId::copyStartup, "copystartup", filter_rules::kCommandBase,
         filter_rules::kCopyStartupCalls},
        {FilterId::delUsers, "del-users", filter_rules::kCommandBase, filter_rules::kDelUsersCalls},
        {FilterId::keychain, "keychain", filter_rules::kCommandBase, filter_rules::kKeychainCalls},
        {FilterId::delVpnKey, "delvpnkey", filter_rules::kCommandBase,
         filter_rules::kDelVpnKeyCalls},
        {FilterId::uninstall, "uninstall", filter_rules::kCommandBase,
         filter_rules::kUninstallCalls},
        {FilterId::serverWorker, "service commands' worker", filter_rules::kCommandBase,
         filter_rules::kServerWorkerCalls},
    }};

constexpr const FilterDefinition& filterDefinition(FilterId id) {
  return kFilterDefinitions[static_cast<std::size_t>(id)];
}

}  // namespace host
