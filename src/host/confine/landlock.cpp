#include "host/confine/landlock.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <linux/landlock.h>

namespace host {
namespace {

// Debian 12's kernel headers stop at ABI 2; the later bits and the attribute fields they need
// are the kernel's fixed interface.
constexpr uint64_t kNetBindTcp = 1ULL << 0;
constexpr uint64_t kNetConnectTcp = 1ULL << 1;
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr uint64_t kScopeSignal = 1ULL << 1;

// struct landlock_ruleset_attr as ABI 6 has it; a kernel takes the fields it knows and
// requires the rest to be zero.
struct RulesetAttr {
  uint64_t handledAccessFs;
  uint64_t handledAccessNet;
  uint64_t scoped;
};

// The size of the attributes a kernel of that ABI reads.
std::size_t attrSize(int abi) {
  if (abi >= 6) return sizeof(RulesetAttr);
  if (abi >= 4) return 2 * sizeof(uint64_t);
  return sizeof(uint64_t);
}

bool isEmpty(const LandlockAttributes& a) { return a.fs == 0 && a.net == 0 && a.scoped == 0; }

}  // namespace

LandlockAttributes landlockAttributesFor(const LandlockHandled& handled, int abi) {
  if (abi < 1) return {};
  LandlockAttributes a;
  a.fs = handled.fs & kFsAll;
  if (abi < 2) a.fs &= ~kFsRefer;
  if (abi < 3) a.fs &= ~kFsTruncate;
  if (abi < 5) a.fs &= ~kFsIoctlDev;
  if (abi >= 4 && handled.tcp) a.net = kNetBindTcp | kNetConnectTcp;
  if (abi >= 6) {
    a.scoped = (handled.abstractUnixSockets ? kScopeAbstractUnixSocket : 0) |
               (handled.signals ? kScopeSignal : 0);
  }
  return a;
}

int landlockAbi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0,
                             static_cast<unsigned>(LANDLOCK_CREATE_RULESET_VERSION));
  return abi > 0 ? static_cast<int>(abi) : 0;
}

LandlockRuleset::LandlockRuleset(const LandlockHandled& handled)
    : abi_(landlockAbi()), attributes_(landlockAttributesFor(handled, abi_)) {
  if (isEmpty(attributes_)) return;
  const RulesetAttr attr{attributes_.fs, attributes_.net, attributes_.scoped};
  ruleset_.reset(static_cast<int>(
      ::syscall(SYS_landlock_create_ruleset, &attr, attrSize(abi_), static_cast<unsigned>(0))));
  failed_ = !ruleset_;
}

int LandlockRuleset::allow(const char* path, FsAccess access) {
  const Fd fd(::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return -errno;
  return allow(fd, access);
}

int LandlockRuleset::allow(const Fd& fd, FsAccess access) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return -errno;
  if (S_ISLNK(st.st_mode)) return -ELOOP;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return -EBADFD;
  if (S_ISREG(st.st_mode)) access &= kFsFileRights;
  // Asked for even where this kernel cannot handle it: see restrictSelf().
  if ((access & kFsRefer) != 0) needsRefer_ = true;
  access &= attributes_.fs;
  if (!ruleset_ || failed_ || access == 0) return 0;
  const landlock_path_beneath_attr rule{access, fd.get()};
  if (::syscall(SYS_landlock_add_rule, ruleset_.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0U) !=
      0) {
    failed_ = true;
    return -errno;
  }
  return 0;
}

Restriction LandlockRuleset::restrictSelf() {
  if (abi_ == 0 || isEmpty(attributes_)) return Restriction::unavailable;
  // ABI 1 always forbids renaming or linking into another folder, whatever the rules say.
  if (needsRefer_ && abi_ < 2) return Restriction::unavailable;
  if (failed_ || !ruleset_) return Restriction::failed;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Restriction::failed;
  if (::syscall(SYS_landlock_restrict_self, ruleset_.get(), 0U) != 0) return Restriction::failed;
  ruleset_.reset();
  return Restriction::enforced;
}

}  // namespace host
