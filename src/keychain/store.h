// The keychain store: items of a class with label, account, service and data, kept in creation
// order, each with an access object of ordered ACLs. One SQLite file holds a keychain; item data
// is sealed (XChaCha20-Poly1305, a fresh nonce per write) under a 32-byte key in a file of its
// own, so neither the database nor its journal ever holds a secret in clear.
//
// A Store is the keychain inside one write transaction: opening it waits for the other writers,
// every change is part of that transaction, and only commit() makes them stay. Only the files
// that store_place.h admits are opened, and a store whose schema or key check is not ours is
// refused too: before anything is written, and never replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/secret.h"
#include "keychain/store_error.h"
#include "keychain/store_place.h"

struct sqlite3;

namespace keychain {

class Statement;

// Absent: the ACL does not restrict by application. Present, even with no entry: only the
// listed programs are trusted.
using ApplicationList = std::optional<std::vector<std::string>>;

struct AclRecord {
  ApplicationList applications;
  std::string description;
  std::string promptSelector;  // opaque bytes, handed back unchanged
  bool operator==(const AclRecord&) const = default;
};

struct ItemAttributes {
  uint32_t itemClass = 0;  // four-character code, e.g. 'genp'
  std::string label;
  std::string account;
  std::string service;
  bool operator==(const ItemAttributes&) const = default;
};

struct ItemRecord {
  int64_t id = 0;  // ascending in creation order
  ItemAttributes attributes;
  int64_t accessWrites = 0;  // how often the access was set after creation
};

class Store {
 public:
  // Opens the store and begins its write transaction, where admitWriter lets a writer open it:
  // with Create::ifAbsent a missing store is made (and its key, when that is missing too).
  [[nodiscard]] static StoreError open(const StorePaths& paths, Create create,
                                       std::unique_ptr<Store>& out);
  // Opens an existing store for reading only, wherever it lies (see admitReader): never made,
  // never written, locked or rolled back, the journal beside it left as it is. What a write
  // that is not finished has put in the file already shows. Every change fails, and commit()
  // too.
  [[nodiscard]] static StoreError openReadOnly(const StorePaths& paths,
                                               std::unique_ptr<Store>& out);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The first item of the class and service in creation order; an empty account matches any.
  [[nodiscard]] bool findFirst(uint32_t itemClass, std::string_view service,
                               std::string_view account, std::optional<int64_t>& id);
  [[nodiscard]] bool items(std::vector<ItemRecord>& out);
  // False also when there is no such item; the calls below that change an item too.
  [[nodiscard]] bool acls(int64_t id, std::vector<AclRecord>& out);
  [[nodiscard]] bool data(int64_t id, host::Secret& out);
  [[nodiscard]] bool create(const ItemAttributes& attributes, std::string_view data,
                            const std::vector<AclRecord>& acls, int64_t& id);
  // Replaces the item's ACLs and counts one access write.
  [[nodiscard]] bool setAcls(int64_t id, const std::vector<AclRecord>& acls);
  [[nodiscard]] bool setData(int64_t id, std::string_view data);
  [[nodiscard]] bool remove(int64_t id);
  [[nodiscard]] bool contains(int64_t id);
  // Makes the transaction's changes stay; durable when it returns.
  [[nodiscard]] bool commit();
  // SQLite's reason for the last of this store's statements that failed ("database or disk
  // is full"); nothing when none failed in SQLite. A call that found no item, or data that
  // does not open, fails without one.
  [[nodiscard]] std::optional<std::string> lastFailure() const;

 private:
  // The ACLs of the item last found or asked for, read with it; the application lists only
  // where an ACL has one. Forgotten whenever ACLs are written or an item is removed.
  struct ReadAccess {
    int64_t item;
    std::vector<int64_t> positions;
    std::vector<AclRecord> acls;
    bool listsRead;
  };

  enum class Access { readWrite, readOnly };
  Store(sqlite3* db, host::Secret key, Access access);
  [[nodiscard]] StoreError begin();
  // Both note a failure for lastFailure().
  [[nodiscard]] bool exec(const char* sql);
  [[nodiscard]] Statement statement(const char* sql);
  [[nodiscard]] bool writeAcls(int64_t id, const std::vector<AclRecord>& acls);
  [[nodiscard]] StoreError verify();
  // Rows of an item and its ACLs (kItemAcls, kFindFirst); nothing when there was no row.
  [[nodiscard]] static bool readAccess(Statement& rows, std::optional<ReadAccess>& out);
  [[nodiscard]] bool readApplications(ReadAccess& access);
  // Runs a change of one item; false when it failed or found no item.
  [[nodiscard]] bool changedOne(Statement& change);

  struct CloseDb {
    void operator()(sqlite3* db) const;
  };
  std::unique_ptr<sqlite3, CloseDb> db_;
  host::Secret key_;
  Access access_;
  std::optional<ReadAccess> lastRead_;
  bool finished_ = false;
  int failure_ = 0;  // SQLITE_OK, or the result code of the last failure
};

// Four-character codes: the bytes of the code, most significant first ("genp" = 0x67656E70).
constexpr uint32_t fourCharCode(const char (&code)[5]) {
  return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 |
         uint32_t(uint8_t(code[2])) << 8 | uint32_t(uint8_t(code[3]));
}
inline constexpr uint32_t kGenericPassword = fourCharCode("genp");

}  // namespace keychain
