#include "install/uninstall.h"

#include <array>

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
// folder, so a file in its place stays; the other paths go whatever they are. Then the support
// folder is emptied and stays; one that is a link is neither listed nor emptied.
constexpr std::array<Installed, 4> kInstalled{{
    {kPppDir, host::removeFolder},
    {kRemoteAccessPlist, host::removeTree},
    {kPptpPlist, host::removeTree},
    {kL2tpPlist, host::removeTree},
}};

}  // namespace

bool uninstall() {
  for (const Installed& target : kInstalled) target.remove(target.path);
  host::emptyFolder(kSupportFolder);
  return keychain::deleteGenericPasswordForService(kSharedSecretService);
}

}  // namespace install
