#include "install/uninstall.h"

#include <array>
#include <string>
#include <vector>

#include "host/files.h"
#include "host/remove_tree.h"
#include "keychain/shared_secret.h"
#include "names.h"

namespace install {
namespace {

using namespace names;

// Removed in this order; the PPTP list before the L2TP list.
constexpr std::array<const char*, 4> kInstalledFiles{kPppDir, kRemoteAccessPlist, kPptpPlist,
                                                     kL2tpPlist};

// Every entry of the support folder, from one listing; the folder itself stays. The entries are
// removed through the descriptor that was listed, and a support folder that is a link is
// neither listed nor emptied.
void emptySupportFolder() {
  const host::Fd folder = host::openDirectoryNoFollow(kSupportFolder);
  const std::optional<std::vector<std::string>> entries = host::listDirectory(folder);
  if (!entries) return;
  for (const std::string& name : *entries) host::removeTreeAt(folder, name);
}

}  // namespace

bool uninstall() {
  for (const char* path : kInstalledFiles) host::removeTree(path);
  emptySupportFolder();
  return keychain::deleteGenericPasswordForService(kSharedSecretService);
}

}  // namespace install
