#include "host/confine/compiled_filters.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

#include <linux/filter.h>
#include <linux/seccomp.h>

namespace host {

// Written by quon-filter-compiler into the build tree.
extern const std::array<BpfProgram, static_cast<std::size_t>(FilterId::count)> kCompiledFilters;

static_assert(sizeof(BpfInstruction) == sizeof(sock_filter));
static_assert(abi::kProtWrite == PROT_WRITE && abi::kProtExec == PROT_EXEC);
static_assert(abi::kMapAnonymous == MAP_ANONYMOUS && abi::kAfUnix == AF_UNIX);
static_assert(abi::kForkFlags == (CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD));
static_assert(abi::kPrCapBsetRead == PR_CAPBSET_READ);
static_assert(abi::kPrSetDumpable == PR_SET_DUMPABLE &&
              abi::kPrSetNoNewPrivs == PR_SET_NO_NEW_PRIVS);
static_assert(abi::kSeccompSetModeFilter == SECCOMP_SET_MODE_FILTER);
static_assert(abi::kNewNamespaces == (CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                      CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWTIME));

BpfProgram compiledFilter(FilterId id) { return kCompiledFilters.at(static_cast<std::size_t>(id)); }

bool loadBpf(BpfProgram program) {
  if (program.empty() || program.size() > BPF_MAXINSNS) return false;
  // The kernel only reads the program.
  sock_fprog fprog{static_cast<unsigned short>(program.size()),
                   reinterpret_cast<sock_filter*>(const_cast<BpfInstruction*>(program.data()))};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0U, &fprog) == 0;
}

}  // namespace host
