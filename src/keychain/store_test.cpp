#include "keychain/store.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace keychain {
namespace {

class StoreTest : public testing_support::StoreFixture {};

// Writes three items, closes the store and reads them through a second one, so that what is
// compared has been through the file.
TEST_F(StoreTest, KeepsItemsInCreationOrderWithTheirAccess) {
  std::string everyByte;
  // The counter is an int because a char could never reach 256 and the loop would not end. The
  // secret then holds the zero byte too, which shows that data is not cut at it.
  for (int c = 0; c < 256; ++c) everyByte += char(c);
  // The three forms of an application list: absent, present but empty, and with entries. The first
  // two mean opposite things and must not turn into each other on the way through the database.
  // The selector is built with its length, 2, since a plain literal would end at its leading zero
  // byte.
  const std::vector<AclRecord> acls{
      {std::nullopt, "any application", std::string("\0\1", 2)},
      {std::vector<std::string>{}, "no application", "p"},
      {std::vector<std::string>{"/bin/a", "/bin/b"}, "two", ""},
  };
  std::vector<int64_t> ids(3);
  {
    std::unique_ptr<Store> store;
    ASSERT_EQ(openStore(store), StoreError::none);
    ASSERT_TRUE(store->create({kGenericPassword, "one", "a1", "svc"}, everyByte, acls, ids[0]));
    ASSERT_TRUE(store->create({kGenericPassword, "two", "a2", "svc"}, "", {}, ids[1]));
    ASSERT_TRUE(store->create({kGenericPassword, "three", "a3", "other"}, "x", acls, ids[2]));
    ASSERT_TRUE(store->commit());
  }
  // Opened only after the block above has closed the first store, which would otherwise be a
  // second writer on the same file.
  std::unique_ptr<Store> store;
  ASSERT_EQ(openStore(store), StoreError::none);
  std::vector<ItemRecord> items;
  ASSERT_TRUE(store->items(items));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].attributes, (ItemAttributes{kGenericPassword, "one", "a1", "svc"}));
  EXPECT_EQ(items[1].attributes.label, "two");
  EXPECT_EQ(items[2].attributes.label, "three");
  EXPECT_LT(items[0].id, items[1].id);
  EXPECT_LT(items[1].id, items[2].id);

  host::Secret data;
  ASSERT_TRUE(store->data(ids[0], data));
  EXPECT_EQ(data.view(), everyByte);
  // An empty secret is still a secret: the call succeeds with no bytes. The same object is used
  // again, so this also shows that the 256 bytes of the first item are replaced.
  ASSERT_TRUE(store->data(ids[1], data));
  EXPECT_EQ(data.size(), 0u);
  std::vector<AclRecord> read;
  ASSERT_TRUE(store->acls(ids[2], read));
  EXPECT_EQ(read, acls);
  // The vector still holds the three ACLs read for the third item, so an empty result shows that
  // the call clears what it is given.
  ASSERT_TRUE(store->acls(ids[1], read));
  EXPECT_TRUE(read.empty());

  std::optional<int64_t> found;
  // Both "one" and "two" have the service "svc", and the empty account matches either, so creation
  // order decides for the first.
  ASSERT_TRUE(store->findFirst(kGenericPassword, "svc", "", found));
  EXPECT_EQ(found, ids[0]);
  ASSERT_TRUE(store->findFirst(kGenericPassword, "svc", "a2", found));
  EXPECT_EQ(found, ids[1]);
  // Account a3 exists, but under the service "other". Finding nothing is a success with an empty
  // id, and the id left from the search before must be cleared.
  ASSERT_TRUE(store->findFirst(kGenericPassword, "svc", "a3", found));
  EXPECT_FALSE(found);
  ASSERT_TRUE(store->findFirst(fourCharCode("inet"), "svc", "", found));
  EXPECT_FALSE(found);
}

// Works inside one transaction up to the commit, then counts the rows over a separate connection
// to see that the removal left none behind.
TEST_F(StoreTest, CountsAccessWritesAndRemovesAnItemWhole) {
  std::unique_ptr<Store> store;
  ASSERT_EQ(openStore(store), StoreError::none);
  int64_t first = 0;
  int64_t second = 0;
  const std::vector<AclRecord> acls{{std::vector<std::string>{"/bin/a"}, "d", "p"}};
  ASSERT_TRUE(store->create({kGenericPassword, "l", "a", "s"}, "x", acls, first));
  ASSERT_TRUE(store->create({kGenericPassword, "l", "b", "s"}, "y", acls, second));
  ASSERT_TRUE(store->setData(first, "new"));
  std::vector<ItemRecord> items;
  ASSERT_TRUE(store->items(items));
  EXPECT_EQ(items[0].accessWrites, 0) << "neither creation nor a data change writes the access";
  // Setting an empty list counts like any other write of the access, so this call and the next
  // bring the count to 2.
  ASSERT_TRUE(store->setAcls(first, {}));
  ASSERT_TRUE(store->setAcls(first, acls));
  ASSERT_TRUE(store->items(items));
  EXPECT_EQ(items[0].accessWrites, 2);
  EXPECT_EQ(items[1].accessWrites, 0);

  ASSERT_TRUE(store->remove(first));
  // Once the item is gone, a second removal and both kinds of change report failure instead of
  // passing as changes of no rows.
  EXPECT_FALSE(store->remove(first));
  EXPECT_FALSE(store->setData(first, "z"));
  EXPECT_FALSE(store->setAcls(first, acls));
  // The three refused calls must not spoil the transaction: the removal and the other item can
  // still be committed.
  ASSERT_TRUE(store->commit());
  store.reset();
  // The second item stays. The first had one ACL with one application, so the two counts below
  // would be 1 if the removal took only the item's own row.
  EXPECT_EQ(query(storePath, "SELECT count(*) FROM items"), "1");
  EXPECT_EQ(query(storePath, "SELECT count(*) FROM acls WHERE item = " + std::to_string(first)),
            "0");
  EXPECT_EQ(query(storePath,
                  "SELECT count(*) FROM acl_applications WHERE item = " + std::to_string(first)),
            "0");
}

// A search reads the item's ACLs with it; what acls() gives afterwards is what the store holds,
// also once the ACLs are rewritten, and nothing once the item is gone, even when a new item
// takes its id.
TEST_F(StoreTest, TheAccessReadWithASearchFollowsEveryChange) {
  std::unique_ptr<Store> store;
  ASSERT_EQ(openStore(store), StoreError::none);
  const AclRecord listed{std::vector<std::string>{"/bin/a", "/bin/b"}, "listed", "l"};
  const AclRecord open{std::nullopt, "open", "o"};
  int64_t first = 0;
  int64_t last = 0;
  // The ACL with a list comes second, so a list attached to the wrong position would show in the
  // comparison.
  ASSERT_TRUE(store->create({kGenericPassword, "l", "a", "first"}, "x", {open, listed}, first));
  // Made last so that it has the highest id, which the reuse of the id further down depends on.
  ASSERT_TRUE(store->create({kGenericPassword, "l", "a", "last"}, "y", {open}, last));
  std::optional<int64_t> found;
  std::vector<AclRecord> read;
  ASSERT_TRUE(store->findFirst(kGenericPassword, "first", "", found));
  ASSERT_EQ(found, first);
  ASSERT_TRUE(store->acls(first, read));
  EXPECT_EQ(read, (std::vector<AclRecord>{open, listed}));
  // The search above has already read the two old ACLs. If they were still kept after this call,
  // the next acls() would give them back.
  ASSERT_TRUE(store->setAcls(first, {listed}));
  ASSERT_TRUE(store->acls(first, read));
  EXPECT_EQ(read, std::vector<AclRecord>{listed});

  ASSERT_TRUE(store->findFirst(kGenericPassword, "last", "", found));
  ASSERT_EQ(found, last);
  ASSERT_TRUE(store->remove(last));
  EXPECT_FALSE(store->acls(last, read));
  int64_t reused = 0;
  // The ids were 1 and 2. With 2 removed, SQLite gives the highest remaining id plus one, so 2
  // again. The new item has two ACLs where the removed one had a single one, so a stale answer
  // cannot pass for the right one.
  ASSERT_TRUE(store->create({kGenericPassword, "l", "a", "new"}, "z", {listed, open}, reused));
  ASSERT_EQ(reused, last) << "SQLite gives the highest id again";
  ASSERT_TRUE(store->acls(reused, read));
  EXPECT_EQ(read, (std::vector<AclRecord>{listed, open}));
}

TEST_F(StoreTest, NothingStaysWithoutCommit) {
  makeStore();
  // Taken once makeStore() has closed its store, so it shows the committed state that must come
  // back.
  const auto before = files();
  {
    // Leaves the block without commit(), so the new item and the changed data of item 1 are both
    // dropped when the store is destroyed.
    std::unique_ptr<Store> store;
    ASSERT_EQ(openStore(store), StoreError::none);
    int64_t id = 0;
    ASSERT_TRUE(store->create({kGenericPassword, "l", "a", "other"}, "x", {}, id));
    ASSERT_TRUE(store->setData(1, "changed"));
  }
  EXPECT_EQ(files(), before);
}

TEST_F(StoreTest, AStoreMadeBeforeTheServiceIndexGetsItWithItsNextCommit) {
  makeStore();
  sql(storePath, "DROP INDEX items_by_service");
  // Reads SQLite's own schema table over a separate connection, so it sees only what was
  // committed: "1" with the index, "0" without.
  const auto indexed = [&] {
    return query(storePath, "SELECT count(*) FROM sqlite_master WHERE name = 'items_by_service'");
  };
  // The order matters: the pass without commit must leave the index missing, or the second pass
  // would have nothing to add.
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "not committed");
    std::unique_ptr<Store> store;
    ASSERT_EQ(openStore(store, Create::no), StoreError::none);
    std::optional<int64_t> found;
    // The search has to find the item in both passes, whether or not the index is ever committed.
    ASSERT_TRUE(store->findFirst(kGenericPassword, "service", "account", found));
    EXPECT_EQ(found, 1);
    if (commit) {
      ASSERT_TRUE(store->commit());
    }
    // Closed before the index is looked for, so that the transaction has ended, by commit or by
    // rollback, when the other connection reads.
    store.reset();
    EXPECT_EQ(indexed(), commit ? "1" : "0");
  }
  EXPECT_EQ(query(storePath, "PRAGMA integrity_check"), "ok");
  std::unique_ptr<Store> store;
  EXPECT_EQ(openStore(store, Create::no), StoreError::none) << "the store with its index is ours";
}

// Gives two items the same secret, so that the sealed bytes can differ only through the sealing
// and not through the content.
TEST_F(StoreTest, DataIsSealedWithAFreshNonceAndBoundToItsItem) {
  const std::string secret = "a secret that must never be seen in clear";
  std::unique_ptr<Store> store;
  ASSERT_EQ(openStore(store), StoreError::none);
  int64_t a = 0;
  int64_t b = 0;
  ASSERT_TRUE(store->create({kGenericPassword, "l", "a", "s"}, secret, {}, a));
  ASSERT_TRUE(store->create({kGenericPassword, "l", "b", "s"}, secret, {}, b));
  ASSERT_TRUE(store->commit());
  store.reset();
  EXPECT_EQ(dir.read("System.keychain").find(secret), std::string::npos);
  const std::string sealedA = query(storePath, "SELECT hex(data) FROM items WHERE id = 1");
  EXPECT_NE(sealedA, query(storePath, "SELECT hex(data) FROM items WHERE id = 2"));
  // Two hex digits stand for one byte. The secret has 41 bytes, so 41 + 24 + 16 = 81 bytes are
  // stored, which is 162 digits.
  EXPECT_EQ(sealedA.size() / 2, secret.size() + 24 + 16) << "nonce, sealed bytes, tag";

  // Sealed data copied to another item does not open there.
  sql(storePath, "UPDATE items SET data = (SELECT data FROM items WHERE id = 1) WHERE id = 2");
  ASSERT_EQ(openStore(store), StoreError::none);
  host::Secret data;
  // The item whose data was left alone still opens, so the failure of the other comes from the
  // copied data and not from the key or the store.
  EXPECT_TRUE(store->data(a, data));
  EXPECT_FALSE(store->data(b, data));
}

// What a removal or a new secret took away is gone from the store's file: its freed pages are
// zeroed. (The journal beside it keeps the sealed images of the pages the last change wrote
// over, until a later change writes over them.)
TEST_F(StoreTest, ARemovedOrReplacedSecretStaysNowhereInTheStore) {
  {
    // Three items of equal size are made and only the middle one, id 2, is changed later. The
    // items made before and after it stay in use around the place it frees.
    std::unique_ptr<Store> store;
    ASSERT_EQ(openStore(store), StoreError::none);
    int64_t id = 0;
    for (const char* account : {"before", "this", "after"}) {
      ASSERT_TRUE(
          store->create({kGenericPassword, "l", account, "s"}, std::string(200, 'x'), {}, id));
    }
    ASSERT_TRUE(store->commit());
  }
  // Replaced first and removed second, since the removal needs the item to be there still.
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "removed" : "replaced");
    // Read again in each pass, because the first pass has sealed new data for the item.
    const std::string sealed = query(storePath, "SELECT hex(data) FROM items WHERE id = 2");
    ASSERT_FALSE(sealed.empty());
    std::string bytes;
    // Turns pairs of hex digits back into bytes, so "0A" becomes the single byte 10. The first
    // pass gives 24 + 200 + 16 = 240 bytes and the second 24 + 100 + 16 = 140, both longer than
    // the 64-byte tail that is searched for.
    for (std::size_t i = 0; i + 1 < sealed.size(); i += 2) {
      bytes += char(std::stoi(sealed.substr(i, 2), nullptr, 16));
    }
    {
      std::unique_ptr<Store> store;
      ASSERT_EQ(openStore(store, Create::no), StoreError::none);
      // The new secret is half as long as the old one, so writing over the old place would not be
      // enough to cover it.
      ASSERT_TRUE(remove ? store->remove(2) : store->setData(2, std::string(100, 'y')));
      ASSERT_TRUE(store->commit());
    }
    // The tail alone: a freed cell's first bytes become the header of a free block anyway.
    EXPECT_EQ(dir.read("System.keychain").find(bytes.substr(bytes.size() - 64)), std::string::npos);
  }
}

// A file that passes for a store of ours until SQLite reads it: its schema is another, it was
// changed or cut short, or its key is another.
TEST_F(StoreTest, RefusesWhatItDoesNotHoldItselfAndLeavesItAsItWas) {
  struct Case {
    const char* name;
    std::function<void(StoreFixture&)> setup;
    StoreError error;
  };
  const std::vector<Case> cases{
      {"our header over another schema",
       [](StoreFixture& t) { sql(t.storePath, "DROP TABLE acl_applications"); },
       StoreError::notOurs},
      {"our schema with a trigger added",
       [](StoreFixture& t) {
         sql(t.storePath, "CREATE TRIGGER t AFTER INSERT ON items BEGIN DELETE FROM items; END");
       },
       StoreError::notOurs},
      {"ours, cut short",
       [](StoreFixture& t) { std::filesystem::resize_file(t.storePath, 4096 + 100); },
       StoreError::notOurs},
      {"another key of the right size",
       [](StoreFixture& t) { t.dir.write("SystemKey", std::string(32, 'k'), 0400); },
       StoreError::badKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefused(c.setup, c.error);
  }
}

}  // namespace
}  // namespace keychain
