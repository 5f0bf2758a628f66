#include "config/staged_files.h"

#include <array>
#include <optional>

#include "host/fs/attributes.h"
#include "host/fs/install_lock.h"
#include "host/fs/platform_folders.h"
#include "host/fs/staged.h"
#include "host/proc/identity.h"
#include "names.h"

namespace config {
namespace {

using namespace names;
using host::Replace;

// How an installed file's mode comes about: fixed, or the staged file's own mode within the
// entry's bits (0600 and 0640 stay; the set-id bits, execute and anyone else's write go).
enum class ModeFrom { entry, stagedWithinEntry };

struct StagedEntry {
  const char* staged;  // where the front-end leaves it
  const char* dir;     // where it is installed, under its own name
  Replace replace;     // whether an installed file gives way
  unsigned mode;       // owner root, group wheel
  ModeFrom modeFrom;
};

constexpr StagedEntry kUserListFile{kStagedUserList, kPppDir, Replace::yes, kPppFileMode,
                                    ModeFrom::entry};
constexpr StagedEntry kChapSecretsFile{kStagedChapSecrets, kPppDir, Replace::yes, kPppFileMode,
                                       ModeFrom::entry};
// Root's services read and run these: a file of the user's there, or one anyone may write,
// would let the user rewrite what root runs.
constexpr StagedEntry kRemoteAccessFile{kStagedRemoteAccess, kRemoteAccessDir, Replace::yes,
                                        kSystemFileMode, ModeFrom::stagedWithinEntry};
constexpr StagedEntry kL2tpFile{kStagedL2tp, kLaunchDaemonsDir, Replace::no, kSystemFileMode,
                                ModeFrom::stagedWithinEntry};
constexpr StagedEntry kPptpFile{kStagedPptp, kLaunchDaemonsDir, Replace::no, kSystemFileMode,
                                ModeFrom::stagedWithinEntry};

host::Mode installedMode(const StagedEntry& f, const host::StagedFile& staged) {
  return f.modeFrom == ModeFrom::entry ? f.mode : staged.stagedMode() & f.mode;
}

// Moves the staged file if it passes the staged-file test, into its folder, made for it when
// it is missing.
void install(const StagedEntry& f) {
  const std::optional<host::StagedFile> staged = host::StagedFile::open(f.staged);
  if (!staged) return;
  (void)host::makeFolder(f.dir, kPlatformFolders);
  const host::InstallLock lock = host::InstallLock::take(kInstallLockDir, kInstallLockName);
  staged->moveInto(f.dir, f.replace, {host::rootUid(), host::wheelGid(), installedMode(f, *staged)},
                   lock);
}

}  // namespace

void installUsers() {
  // Only where nothing at all is: whatever else is there (a file, a link) stays as it is.
  constexpr std::array<const char*, 1> kPppFolder{kPppDir};
  (void)host::makeFolder(kPppDir, kPppFolder);
  install(kUserListFile);
  install(kChapSecretsFile);
  const host::AttributeChange attributes{host::rootUid(), host::wheelGid(), kPppFileMode};
  host::changeAttributes(kUserList, attributes);
  host::changeAttributes(kChapSecrets, attributes);
}

void installRemoteAccess() { install(kRemoteAccessFile); }

void copyStartup() {
  install(kL2tpFile);
  install(kPptpFile);
}

}  // namespace config
