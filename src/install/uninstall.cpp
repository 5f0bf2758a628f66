#include "install/uninstall.h"

#include <array>
#include <string>
#include <vector>

#include "host/fs/files.h"
#include "host/fs/remove_tree.h"
#include "keychain/shared_secret.h"
#include "names.h"

namespace install {
namespace {

using namespace names;

struct Installed {
  const char* path;
  void (*remove)(const char*);
};
// Removed in this order; the PPTP list before the L2TP list. The PPP folder is named as a
// folder, so a file in its place stays; the other paths go whatever they are.
constexpr std::array<Installed, 4> kInstalled{{
    {kPppDir, host::removeFolder},
    {kRemoteAccessPlist, host::removeTree},
    {kPptpPlist, host::removeTree},
    {kL2tpPlist, host::removeTree},
}};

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
  for (const Installed& target : kInstalled) target.remove(target.path);
  emptySupportFolder();
  return keychain::deleteGenericPasswordForService(kSharedSecretService);
}

}  // namespace install
