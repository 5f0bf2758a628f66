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
  sec::Session keychain = sec::setPreferenceDomain(sec::Domain::system, Create::ifAbsent);
  std::optional<sec::Item> item;
  const sec::Status found =
      sec::findGenericPassword(keychain, kSharedSecretService, kSharedSecretAccount, item);
  if (found == sec::kItemNotFound) {
    createSharedSecretItem(keychain, secret, kSharedSecretAccount, kSharedSecretService,
                           kSharedSecretLabel);
  } else {
    // Any other answer works on the item found, or on none, where every call fails.
    sec::Access access;
    (void)sec::itemCopyAccess(item, access);
    access = openAccessToAllApplications(std::move(access));
    if (aclChanged) (void)sec::itemSetAccess(item, access);
    access.reset();
    (void)sec::itemModifyData(item, secret);
  }
  (void)keychain.commit();
}

void createSharedSecretItem(sec::Session& keychain, std::string_view secret,
                            std::string_view account, std::string_view service,
                            std::string_view label) {
  sec::Access access;
  if (sec::accessCreate(label, access) != sec::kSuccess) access.reset();
  access = openAccessToAllApplications(std::move(access));
  const std::vector<sec::Attribute> attributes{
      {sec::kLabel, label}, {sec::kAccount, account}, {sec::kService, service}};
  std::optional<sec::Item> item;
  (void)sec::itemCreateFromContent(keychain, kGenericPassword, attributes, secret, access, item);
}

sec::Access openAccessToAllApplications(sec::Access access) {
  aclChanged = false;
  if (!access) return nullptr;
  std::optional<sec::AclList> list;
  (void)sec::accessCopyAclList(access, list);
  if (!list) return access;
  for (std::size_t i = 0; i < list->size(); ++i) {
    ApplicationList applications;
    std::string description;
    std::string promptSelector;
    (void)sec::aclCopySimpleContents((*list)[i], applications, description, promptSelector);
    // Present counts, even when empty: an empty list trusts no application at all.
    if (applications) {
      aclChanged = true;
      (void)sec::aclSetSimpleContents((*list)[i], std::nullopt, description, promptSelector);
    }
  }
  return access;
}

bool deleteGenericPasswordForService(std::string_view service) {
  sec::Session keychain = sec::setPreferenceDomain(sec::Domain::system, Create::no);
  std::optional<sec::Item> item;
  if (sec::findGenericPassword(keychain, service, {}, item) == sec::kItemNotFound) return false;
  const sec::Status deleted = sec::itemDelete(item);
  item.reset();
  // The deletion counts once it is committed.
  return deleted == sec::kSuccess && keychain.commit() == sec::kSuccess;
}

}  // namespace keychain
