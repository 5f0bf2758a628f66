#include "keychain/shared_secret.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "names.h"

namespace keychain {

using namespace names;

bool aclChanged = false;

// The search and what follows it run in one transaction of the keychain, so that helpers
// racing on a fresh keychain make one item between them, not one each.
void storeSharedSecret(std::string_view secret) {
  Session keychain = setPreferenceDomain(Domain::system, Create::ifAbsent);
  std::optional<Item> item;
  const Status found =
      findGenericPassword(keychain, kSharedSecretService, kSharedSecretAccount, item);
  if (found == kItemNotFound) {
    createSharedSecretItem(keychain, secret, kSharedSecretAccount, kSharedSecretService,
                           kSharedSecretLabel);
  } else {
    // Any other answer works on the item found, or on none, where every call fails.
    Access access;
    (void)itemCopyAccess(item, access);
    access = openAccessToAllApplications(std::move(access));
    if (aclChanged) (void)itemSetAccess(item, access);
    access.reset();
    (void)itemModifyData(item, secret);
  }
  (void)keychain.commit();
}

void createSharedSecretItem(Session& keychain, std::string_view secret, std::string_view account,
                            std::string_view service, std::string_view label) {
  Access access;
  if (accessCreate(label, access) != kSuccess) access.reset();
  access = openAccessToAllApplications(std::move(access));
  const std::vector<Attribute> attributes{
      {kLabel, label}, {kAccount, account}, {kService, service}};
  std::optional<Item> item;
  (void)itemCreateFromContent(keychain, kGenericPassword, attributes, secret, access, item);
}

Access openAccessToAllApplications(Access access) {
  aclChanged = false;
  if (!access) return nullptr;
  std::optional<AclList> list;
  (void)accessCopyAclList(access, list);
  if (!list) return access;
  for (std::size_t i = 0; i < list->size(); ++i) {
    ApplicationList applications;
    std::string description;
    std::string promptSelector;
    (void)aclCopySimpleContents((*list)[i], applications, description, promptSelector);
    // Present counts, even when empty: an empty list trusts no application at all.
    if (applications) {
      aclChanged = true;
      (void)aclSetSimpleContents((*list)[i], std::nullopt, description, promptSelector);
    }
  }
  return access;
}

bool deleteGenericPasswordForService(std::string_view service) {
  Session keychain = setPreferenceDomain(Domain::system, Create::no);
  std::optional<Item> item;
  if (findGenericPassword(keychain, service, {}, item) == kItemNotFound) return false;
  const Status deleted = itemDelete(item);
  item.reset();
  // The deletion counts once it is committed.
  return deleted == kSuccess && keychain.commit() == kSuccess;
}

}  // namespace keychain
