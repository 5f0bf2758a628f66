// The platform's keychain calls, over our store: the same arguments, results and statuses, so
// that the command algorithms read as they were written against the platform. Counted
// references become values: an access object is shared by the ACLs taken from it, and each
// reference is given up when it goes out of scope.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keychain/store.h"

namespace keychain {

// The platform's status convention: 0 is success.
using Status = int32_t;
inline constexpr Status kSuccess = 0;
inline constexpr Status kIoError = -36;
inline constexpr Status kParam = -50;
inline constexpr Status kWritePermission = -61;
inline constexpr Status kNoSuchKeychain = -25294;
inline constexpr Status kInvalidKeychain = -25295;  // not our store, or not its key
inline constexpr Status kItemNotFound = -25300;
inline constexpr Status kInvalidItemRef = -25304;

enum class Domain { system = 1 };

// Attribute tags of a keychain item.
inline constexpr uint32_t kLabel = fourCharCode("labl");
inline constexpr uint32_t kAccount = fourCharCode("acct");
inline constexpr uint32_t kService = fourCharCode("svce");

struct Attribute {
  uint32_t tag;
  std::string_view bytes;
};

// The preference domain's default keychain, held in one write transaction from the domain's
// selection to commit(); without commit() nothing that was done through it stays.
class Session {
 public:
  Session(std::unique_ptr<Store> store, StoreError error);
  [[nodiscard]] Status status() const;
  [[nodiscard]] StoreError error() const { return error_; }
  [[nodiscard]] Store* store() const { return store_.get(); }
  [[nodiscard]] Status commit();

 private:
  std::unique_ptr<Store> store_;
  StoreError error_;
};

// Selects the domain. With Create::ifAbsent a missing keychain is made, as the platform's
// System keychain always exists; an unusable one leaves a session whose calls all fail.
[[nodiscard]] Session setPreferenceDomain(Domain domain, Create create);
[[nodiscard]] Session openKeychain(const StorePaths& paths, Create create);
// A keychain read where it lies, a backup's or a chroot's (see Store::openReadOnly): every
// call that would change it fails.
[[nodiscard]] Session openKeychainReadOnly(const StorePaths& paths);

// An item reference; valid as long as its session.
struct Item {
  Store* store;
  int64_t id;
};

struct AccessObject {
  std::vector<AclRecord> acls;
};
using Access = std::shared_ptr<AccessObject>;  // none: null

// One ACL inside its access object; changing it changes the access object in memory.
struct Acl {
  Access owner;
  std::size_t index;
};
using AclList = std::vector<Acl>;

// An empty account matches any account. Status 0 with the first match in creation order,
// kItemNotFound when nothing matches.
[[nodiscard]] Status findGenericPassword(Session& keychain, std::string_view service,
                                         std::string_view account, std::optional<Item>& item);
[[nodiscard]] Status itemCopyAccess(const std::optional<Item>& item, Access& access);
[[nodiscard]] Status accessCopyAclList(const Access& access, std::optional<AclList>& list);
[[nodiscard]] Status aclCopySimpleContents(const Acl& acl, ApplicationList& applications,
                                           std::string& description, std::string& promptSelector);
[[nodiscard]] Status aclSetSimpleContents(const Acl& acl, const ApplicationList& applications,
                                          std::string_view description,
                                          std::string_view promptSelector);
[[nodiscard]] Status itemSetAccess(const std::optional<Item>& item, const Access& access);
// Replaces the data only; no attribute is rewritten.
[[nodiscard]] Status itemModifyData(const std::optional<Item>& item, std::string_view data);
// A new access object for no trusted-application list: two ACLs with the description, each
// trusting the calling program alone, as the platform's default trusts the creator.
[[nodiscard]] Status accessCreate(std::string_view description, Access& access);
// Without an initial access the item gets that default access, described by its label.
[[nodiscard]] Status itemCreateFromContent(Session& keychain, uint32_t itemClass,
                                           const std::vector<Attribute>& attributes,
                                           std::string_view data, const Access& initialAccess,
                                           std::optional<Item>& item);
[[nodiscard]] Status itemDelete(const std::optional<Item>& item);

// The prompt selector of new ACLs: version 1, no flags.
inline constexpr std::string_view kDefaultPromptSelector{"\x00\x01\x00\x00", 4};

}  // namespace keychain
