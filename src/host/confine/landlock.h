// Landlock rulesets: what a process may still do to files and folders once it has restricted
// itself, and which of its other ways out (TCP, abstract unix sockets, signals) it gives up.
// A ruleset is best effort: it handles only the rights the running kernel knows, and on a
// kernel without Landlock it restricts nothing and says so.
#pragma once

#include <cstdint>

#include "host/base/fd.h"

namespace host {

// Rights over files and folders: the kernel's LANDLOCK_ACCESS_FS_* bits, and the Landlock ABI
// version that brought each one.
using FsAccess = uint64_t;
inline constexpr FsAccess kFsExecute = 1ULL << 0;
inline constexpr FsAccess kFsWriteFile = 1ULL << 1;
inline constexpr FsAccess kFsReadFile = 1ULL << 2;
inline constexpr FsAccess kFsReadDir = 1ULL << 3;
inline constexpr FsAccess kFsRemoveDir = 1ULL << 4;
inline constexpr FsAccess kFsRemoveFile = 1ULL << 5;
inline constexpr FsAccess kFsMakeChar = 1ULL << 6;
inline constexpr FsAccess kFsMakeDir = 1ULL << 7;
inline constexpr FsAccess kFsMakeReg = 1ULL << 8;
inline constexpr FsAccess kFsMakeSock = 1ULL << 9;
inline constexpr FsAccess kFsMakeFifo = 1ULL << 10;
inline constexpr FsAccess kFsMakeBlock = 1ULL << 11;
inline constexpr FsAccess kFsMakeSym = 1ULL << 12;
inline constexpr FsAccess kFsRefer = 1ULL << 13;     // ABI 2: link or rename across folders
inline constexpr FsAccess kFsTruncate = 1ULL << 14;  // ABI 3
inline constexpr FsAccess kFsIoctlDev = 1ULL << 15;  // ABI 5: ioctl on a device file
inline constexpr FsAccess kFsAll = (1ULL << 16) - 1;
// The rights that mean something for a file; the rest are rights over a folder's entries.
inline constexpr FsAccess kFsFileRights =
    kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate | kFsIoctlDev;

// What a ruleset forbids unless a rule allows it.
struct LandlockHandled {
  FsAccess fs = kFsAll;
  bool tcp = true;  // ABI 4: binding and connecting TCP sockets; no rule ever allows a port
  // ABI 6: connecting to abstract unix sockets and signalling processes outside the domain.
  // A process that must signal or talk to what it did not start keeps these false.
  bool abstractUnixSockets = true;
  bool signals = true;
};

// The ruleset attributes the kernel is given, LANDLOCK_ACCESS_NET_* and LANDLOCK_SCOPE_* bits
// beside the file rights.
struct LandlockAttributes {
  uint64_t fs = 0;
  uint64_t net = 0;
  uint64_t scoped = 0;
  friend bool operator==(const LandlockAttributes&, const LandlockAttributes&) = default;
};

// `handled` as a kernel of Landlock ABI `abi` takes it: each right that ABI does not know is
// left out (it is then neither handled nor forbidden); ABI 0 (no Landlock) handles nothing.
[[nodiscard]] LandlockAttributes landlockAttributesFor(const LandlockHandled& handled, int abi);

// The running kernel's Landlock ABI version; 0 when it has none or it is switched off.
[[nodiscard]] int landlockAbi();

enum class Restriction {
  enforced,     // in force for the calling thread and everything it starts from now on
  unavailable,  // no Landlock here, or none that could honour the rules: nothing restricted
  failed,       // the kernel refused a step: nothing restricted
};

class LandlockRuleset {
 public:
  explicit LandlockRuleset(const LandlockHandled& handled = {});

  [[nodiscard]] int abi() const { return abi_; }
  [[nodiscard]] const LandlockAttributes& attributes() const { return attributes_; }

  // Allows `access` beneath the folder at `path`, or on the regular file there (only the file
  // rights then). The path is opened with O_PATH|O_NOFOLLOW, so a link at its last name adds
  // nothing: a link planted where a rule points cannot widen the rules. Rights the ruleset
  // does not handle are left out. 0, or -errno: -ELOOP for a link, -EBADFD for anything that
  // is neither a folder nor a regular file, -ENOENT when nothing is there. Without Landlock
  // (or once a step failed) nothing is added and 0 is returned.
  [[nodiscard]] int allow(const char* path, FsAccess access);
  // The same for an open descriptor of the folder or file (any open mode, O_PATH too).
  [[nodiscard]] int allow(const Fd& fd, FsAccess access);

  // Sets no_new_privs, then restricts the calling thread and every process it starts from
  // here on. Call it before any other thread exists: other threads stay as they are. On ABI 1
  // a ruleset with a rule that needs kFsRefer is unavailable, since that kernel forbids every
  // link and rename across folders.
  [[nodiscard]] Restriction restrictSelf();

 private:
  int abi_;
  LandlockAttributes attributes_;
  Fd ruleset_;
  bool failed_ = false;
  bool needsRefer_ = false;
};

}  // namespace host
