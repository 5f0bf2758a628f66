#include "config/staged_files.h"

#include <array>
#include <optional>

#include "host/fs/attributes.h"
#include "host/fs/platform_folders.h"
#include "host/fs/staged.h"
#include "host/proc/identity.h"
#include "names.h"

namespace config {
namespace {

using namespace names;
using host::Replace;

struct StagedEntry {
  const char* staged;  // where the front-end leaves it
  const char* dir;     // where it is installed, under its own name
  Replace replace;     // whether an installed file gives way
  unsigned mode;       // owner root, group wheel
};

constexpr StagedEntry kUserListFile{kStagedUserList, kPppDir, Replace::yes, kPppFileMode};
constexpr StagedEntry kChapSecretsFile{kStagedChapSecrets, kPppDir, Replace::yes, kPppFileMode};
// Root's services read these: a file of the user's there would let the user rewrite what
// root runs.
constexpr StagedEntry kRemoteAccessFile{kStagedRemoteAccess, kRemoteAccessDir, Replace::yes,
                                        kSystemFileMode};
constexpr StagedEntry kL2tpFile{kStagedL2tp, kLaunchDaemonsDir, Replace::no, kSystemFileMode};
constexpr StagedEntry kPptpFile{kStagedPptp, kLaunchDaemonsDir, Replace::no, kSystemFileMode};

// Moves the staged file if it passes the staged-file test, into its folder, made for it when
// it is missing.
void install(const StagedEntry& f) {
  const std::optional<host::StagedFile> staged = host::StagedFile::open(f.staged);
  if (!staged) return;
  (void)host::makeFolder(f.dir, kPlatformFolders);
  staged->moveInto(f.dir, f.replace, {host::rootUid(), host::wheelGid(), f.mode});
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
