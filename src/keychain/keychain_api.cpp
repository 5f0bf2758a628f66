#include "keychain/keychain_api.h"

#include <utility>

#include "host/proc/resources.h"

namespace keychain {
namespace {

// Several causes share one status, and busy and failed both fall out of the switch to kIoError; a
// caller that must tell them apart uses Session::error().
Status statusOf(StoreError error) {
  switch (error) {
    case StoreError::none:
      return kSuccess;
    case StoreError::absent:
      return kNoSuchKeychain;
    case StoreError::notPermitted:
    case StoreError::readOnly:
      return kWritePermission;
    case StoreError::notOurs:
    case StoreError::notRegular:
    case StoreError::looseStore:
    case StoreError::foreignJournal:
    case StoreError::writeAheadLog:
    case StoreError::keyAbsent:
    case StoreError::looseKey:
    case StoreError::keyNotAKey:
    case StoreError::badKey:
      return kInvalidKeychain;
    case StoreError::unsafeFolder:
      return kWritePermission;
    case StoreError::busy:
    case StoreError::failed:
      break;
  }
  return kIoError;
}

// An empty item gives a null store, which the item calls below report as kInvalidItemRef before
// they read the item's id.
Store* storeOf(const std::optional<Item>& item) { return item ? item->store : nullptr; }

// The status of a call on an item: the store's calls fail alike for an item that is gone, so
// only a failure asks which it was.
Status statusOf(bool done, const Item& item) {
  if (done) return kSuccess;
  return item.store->contains(item.id) ? kIoError : kInvalidItemRef;
}

// The tags may come in any order: one left out keeps its empty default, and one given twice keeps
// the last value. A single unknown tag rejects the whole list.
std::optional<ItemAttributes> attributesOf(uint32_t itemClass,
                                           const std::vector<Attribute>& attributes) {
  ItemAttributes out{itemClass, {}, {}, {}};
  for (const Attribute& a : attributes) {
    if (a.tag == kLabel)
      out.label = a.bytes;
    else if (a.tag == kAccount)
      out.account = a.bytes;
    else if (a.tag == kService)
      out.service = a.bytes;
    else
      return std::nullopt;
  }
  return out;
}

}  // namespace

Session::Session(std::unique_ptr<Store> store, StoreError error)
    : store_(std::move(store)), error_(error) {}

Status Session::status() const { return statusOf(error_); }

Status Session::commit() {
  // A session that failed to open gives the cause of that failure again, not a plain I/O error.
  if (!store_) return status();
  return store_->commit() ? kSuccess : kIoError;
}

// The domain is not looked at, since system is its one named value and stands for kSystemStore.
Session setPreferenceDomain(Domain, Create create) { return openKeychain(kSystemStore, create); }

Session openKeychain(const StorePaths& paths, Create create) {
  std::unique_ptr<Store> store;
  const StoreError error = Store::open(paths, create, store);
  logStoreError(paths, error);
  return Session(std::move(store), error);
}

Session openKeychainReadOnly(const StorePaths& paths) {
  std::unique_ptr<Store> store;
  const StoreError error = Store::openReadOnly(paths, store);
  return Session(std::move(store), error);
}

Status findGenericPassword(Session& keychain, std::string_view service, std::string_view account,
                           std::optional<Item>& item) {
  Store* store = keychain.store();
  if (store == nullptr) return keychain.status();
  std::optional<int64_t> id;
  // The result of findFirst tells only whether the search ran; no match shows as an empty id after
  // a search that did. The caller's item stays unchanged in both cases.
  if (!store->findFirst(kGenericPassword, service, account, id)) return kIoError;
  if (!id) return kItemNotFound;
  item = Item{store, *id};
  return kSuccess;
}

Status itemCopyAccess(const std::optional<Item>& item, Access& access) {
  Store* store = storeOf(item);
  if (store == nullptr) return kInvalidItemRef;
  auto copy = std::make_shared<AccessObject>();
  const Status status = statusOf(store->acls(item->id, copy->acls), *item);
  // Handed over only on success, so after a failure the caller's access still holds what it held
  // before.
  if (status == kSuccess) access = std::move(copy);
  return status;
}

Status accessCopyAclList(const Access& access, std::optional<AclList>& list) {
  if (!access) return kParam;
  AclList acls;
  // Each Acl shares ownership of the access object and names its entry by position, so two ACLs
  // give indexes 0 and 1. An edit through one Acl is seen by every holder of the object.
  for (std::size_t i = 0; i < access->acls.size(); ++i) acls.push_back({access, i});
  list = std::move(acls);
  return kSuccess;
}

Status aclCopySimpleContents(const Acl& acl, ApplicationList& applications,
                             std::string& description, std::string& promptSelector) {
  // The index is checked at each use because the Acl holds a position, not the record: with two
  // ACLs, index 2 gives kParam.
  if (!acl.owner || acl.index >= acl.owner->acls.size()) return kParam;
  const AclRecord& record = acl.owner->acls[acl.index];
  applications = record.applications;
  description = record.description;
  promptSelector = record.promptSelector;
  return kSuccess;
}

Status aclSetSimpleContents(const Acl& acl, const ApplicationList& applications,
                            std::string_view description, std::string_view promptSelector) {
  if (!acl.owner || acl.index >= acl.owner->acls.size()) return kParam;
  // The record is replaced whole, so a caller that changes one part must pass the others back as
  // it read them. The store sees nothing of this until itemSetAccess.
  acl.owner->acls[acl.index] =
      AclRecord{applications, std::string(description), std::string(promptSelector)};
  return kSuccess;
}

Status itemSetAccess(const std::optional<Item>& item, const Access& access) {
  Store* store = storeOf(item);
  if (store == nullptr) return kInvalidItemRef;
  if (!access) return kParam;
  return statusOf(store->setAcls(item->id, access->acls), *item);
}

Status itemModifyData(const std::optional<Item>& item, std::string_view data) {
  Store* store = storeOf(item);
  if (store == nullptr) return kInvalidItemRef;
  return statusOf(store->setData(item->id, data), *item);
}

Status accessCreate(std::string_view description, Access& access) {
  const std::optional<std::string> creator = host::ownExecutable();
  if (!creator) return kIoError;
  const AclRecord trustsCreator{std::vector<std::string>{*creator}, std::string(description),
                                std::string(kDefaultPromptSelector)};
  access = std::make_shared<AccessObject>(AccessObject{{trustsCreator, trustsCreator}});
  return kSuccess;
}

Status itemCreateFromContent(Session& keychain, uint32_t itemClass,
                             const std::vector<Attribute>& attributes, std::string_view data,
                             const Access& initialAccess, std::optional<Item>& item) {
  Store* store = keychain.store();
  if (store == nullptr) return keychain.status();
  const std::optional<ItemAttributes> fields = attributesOf(itemClass, attributes);
  if (!fields) return kParam;
  // This copies the pointer, not the object, so the default made below stays local and the
  // caller's null access remains null.
  Access access = initialAccess;
  // Where even the creator cannot be named, the item gets no ACL at all.
  if (!access && accessCreate(fields->label, access) != kSuccess) {
    // accessCreate left the pointer null, and the create call below reads through it, so an object
    // must exist even without ACLs.
    access = std::make_shared<AccessObject>();
  }
  int64_t id = 0;
  if (!store->create(*fields, data, access->acls, id)) return kIoError;
  item = Item{store, id};
  return kSuccess;
}

// The caller's item is not cleared and still holds the deleted id, so it should be dropped
// afterwards, as deleteGenericPasswordForService does.
Status itemDelete(const std::optional<Item>& item) {
  Store* store = storeOf(item);
  if (store == nullptr) return kInvalidItemRef;
  return statusOf(store->remove(item->id), *item);
}

}  // namespace keychain
