/*
 * Runs the keychain store against real files in a temporary folder and checks it from two sides:
 * through its own calls, and through the folder's bytes or a separate SQLite connection. Most
 * tests commit a good store, let go of it, change its files or folder from outside, and open it
 * again. Letting go comes first because an open store holds a write transaction that other
 * connections would have to wait for. Where a refusal or a reader must leave no trace, a snapshot
 * of the folder is compared before and after. Tests driven by a table empty the folder before each
 * case, so that one case's changes do not reach the next.
 */
#include "keychain/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sqlite_file.h"
#include "temp_dir.h"

namespace keychain {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// SQL on the database file directly, as another program would run it.
void sql(const std::string& path, const std::string& statements) {
  // An EXPECT, so a statement that fails marks the test as failed but lets it run on.
  EXPECT_EQ(testing_support::sqlExec(path, statements), std::nullopt);
}
std::string query(const std::string& path, const std::string& statement) {
  // A query that gives no value reads as an empty string, so a comparison with "0" or "ok" fails
  // instead of throwing.
  return testing_support::sqlValue(path, statement).value_or("");
}

// The members are public because the lambdas in the case tables reach them through a StoreTest&. A
// test body is a member of a class derived from this one, and protected access would not allow
// that.
class StoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Skipping here keeps the test body from running. Giving files to owner 4321, as some cases
    // do, needs root as well.
    if (::geteuid() != 0) GTEST_SKIP() << "the store is made owned by root, which needs root";
  }
  // The pointers borrow from the fixture's strings: they hold only while the fixture lives and the
  // two paths are not changed.
  StorePaths paths() const { return {storePath.c_str(), keyPath.c_str()}; }
  StoreError openStore(std::unique_ptr<Store>& store, Create create = Create::ifAbsent) const {
    return Store::open(paths(), create, store);
  }
  // Every name in the folder with its bytes (or "<dir>", "<link>", "<fifo>"); the journal that
  // stays beside the store only as whether it would be rolled back, since a transaction that
  // is rolled back leaves its records in it.
  std::map<std::string, std::string> files() const {
    // Keyed by name, so two snapshots compare equal whatever order the folder lists its files in,
    // and differ when a file was added, removed or changed.
    std::map<std::string, std::string> out;
    for (const std::string& name : dir.names()) {
      // Does not follow links, so a link shows as a link and not as what it points to.
      const fs::file_status st = fs::symlink_status(dir / name);
      // The kind is settled before anything is read, since reading a FIFO would wait for a writer.
      // A journal that is empty or starts with a zero byte has nothing to roll back; one with
      // another first byte counts as hot.
      if (fs::is_symlink(st))
        out[name] = "<link>";
      else if (fs::is_directory(st))
        out[name] = "<dir>";
      else if (fs::is_fifo(st))
        out[name] = "<fifo>";
      else if (name == "System.keychain-journal")
        out[name] = dir.read(name).starts_with('\0') || dir.read(name).empty() ? "<journal>"
                                                                               : "<hot journal>";
      else
        out[name] = dir.read(name);
    }
    return out;
  }
  // A committed store holding one item.
  void makeStore() {
    // The store is local, so it is closed when the helper returns and the caller may change its
    // files. A failed ASSERT leaves only this helper: the calling test goes on with the failure
    // recorded.
    std::unique_ptr<Store> store;
    ASSERT_EQ(openStore(store), StoreError::none);
    int64_t id = 0;
    // In a new store this item gets id 1, which the tests rely on when they call setData(1, ...)
    // without looking the item up.
    ASSERT_TRUE(store->create({kGenericPassword, "label", "account", "service"}, "secret", {}, id));
    ASSERT_TRUE(store->commit());
  }

  // Must stay declared before the two paths: members are initialised in the order of declaration,
  // and both paths are built from the folder.
  TempDir dir;
  std::string storePath = dir / "System.keychain";
  std::string keyPath = dir / "SystemKey";
};

// Goes through the first use in steps: refused without leave to create, then both files made with
// their exact modes, then only the store made again beside the key that is there.
TEST_F(StoreTest, FirstUseMakesTheKeyAndTheStoreWithTheirModes) {
  std::unique_ptr<Store> store;
  EXPECT_EQ(openStore(store, Create::no), StoreError::absent);
  EXPECT_EQ(dir.count(), 0u) << "nothing is made without Create::ifAbsent";

  ASSERT_EQ(openStore(store), StoreError::none);
  ASSERT_TRUE(store->commit());
  store.reset();
  // Two names means no journal either: no item was written here. After makeStore(), which writes
  // one, an idle journal stays beside the store.
  EXPECT_EQ(dir.count(), 2u) << "no temporary is left behind";
  struct stat st {};
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  // The mask 07777 drops the file type but keeps the set-id and sticky bits, so a stray one of
  // those would show too.
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat(storePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(query(storePath, "PRAGMA integrity_check"), "ok");

  // An existing key is kept when only the store is missing.
  const std::string key = dir.read("SystemKey");
  fs::remove(storePath);
  ASSERT_EQ(openStore(store), StoreError::none);
  EXPECT_EQ(dir.read("SystemKey"), key);
}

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

TEST_F(StoreTest, RefusesWhatIsNotItsOwnAndLeavesItAsItWas) {
  // One way to change a good store, and the error that both kinds of writer and the reader must
  // then give.
  struct Case {
    const char* name;
    std::function<void(StoreTest&)> setup;
    StoreError error;
  };
  // These helpers return the setup to be run later, so the inner lambda captures by value: the
  // argument is gone by the time the setup is called.
  const auto replaceStore = [](const std::string& content) {
    return [content](StoreTest& t) { t.dir.write("System.keychain", content, 0600); };
  };
  const auto writeKey = [](const std::string& content) {
    return [content](StoreTest& t) { t.dir.write("SystemKey", content, 0400); };
  };
  const auto chmodStore = [](mode_t mode) {
    return [mode](StoreTest& t) { ASSERT_EQ(::chmod(t.storePath.c_str(), mode), 0); };
  };
  const auto chownStore = [](uid_t owner) {
    // The group stays 0 and the mode is not touched, so the owner alone is what gets the store
    // refused.
    return [owner](StoreTest& t) { ASSERT_EQ(::chown(t.storePath.c_str(), owner, 0), 0); };
  };
  const auto chmodKey = [](mode_t mode) {
    return [mode](StoreTest& t) { ASSERT_EQ(::chmod(t.keyPath.c_str(), mode), 0); };
  };
  const auto chownKey = [](uid_t owner) {
    return [owner](StoreTest& t) { ASSERT_EQ(::chown(t.keyPath.c_str(), owner, 0), 0); };
  };
  // Each setup starts from a fresh good store and changes as little as it can, so that the
  // expected error has one cause. Keys of 31 and 33 bytes lie on either side of the right size,
  // 32. The key of 32 equal bytes passes the checks of size, owner and mode and fails only because
  // it does not open the store.
  const std::vector<Case> cases{
      {"not a database", replaceStore(std::string(5000, 'x')), StoreError::notOurs},
      {"an empty file", replaceStore(""), StoreError::notOurs},
      {"shorter than a header", replaceStore(std::string("SQLite format 3\0", 16)),
       StoreError::notOurs},
      {"a foreign database",
       [](StoreTest& t) {
         fs::remove(t.storePath);
         sql(t.storePath, "CREATE TABLE t(x); INSERT INTO t VALUES(1);");
       },
       StoreError::notOurs},
      {"a later version of ours", [](StoreTest& t) { sql(t.storePath, "PRAGMA user_version = 2"); },
       StoreError::notOurs},
      {"our header over another schema",
       [](StoreTest& t) { sql(t.storePath, "DROP TABLE acl_applications"); }, StoreError::notOurs},
      {"our schema with a trigger added",
       [](StoreTest& t) {
         // The store's own tables are still there, so the refusal has to come from the one entry
         // too many. Were the trigger accepted, the store's own insert would empty the items
         // table.
         sql(t.storePath, "CREATE TRIGGER t AFTER INSERT ON items BEGIN DELETE FROM items; END");
       },
       StoreError::notOurs},
      {"ours, switched to WAL mode",
       [](StoreTest& t) { sql(t.storePath, "PRAGMA journal_mode = WAL"); }, StoreError::notOurs},
      {"ours, cut short", [](StoreTest& t) { fs::resize_file(t.storePath, 4096 + 100); },
       StoreError::notOurs},
      {"a directory",
       [](StoreTest& t) {
         fs::remove(t.storePath);
         t.dir.mkdir("System.keychain");
       },
       StoreError::notRegular},
      {"a link to a good store",
       [](StoreTest& t) {
         // The target keeps its content, owner and mode, so it would be accepted under its own
         // name: only the link is refused.
         fs::rename(t.storePath, t.dir / "elsewhere");
         t.dir.symlink(t.dir / "elsewhere", "System.keychain");
       },
       StoreError::notRegular},
      {"a FIFO",
       [](StoreTest& t) {
         fs::remove(t.storePath);
         // Opening a FIFO for reading normally waits for a writer. There is none here, so a store
         // that opened it that way would hang the test instead of refusing.
         ASSERT_EQ(::mkfifo(t.storePath.c_str(), 0600), 0);
       },
       StoreError::notRegular},
      {"a store others may read", chmodStore(0644), StoreError::looseStore},
      {"a store its group may write", chmodStore(0620), StoreError::looseStore},
      {"a store of another owner", chownStore(4321), StoreError::looseStore},
      {"a journal beside it that others may read",
       [](StoreTest& t) { t.dir.write("System.keychain-journal", "", 0604); },
       StoreError::foreignJournal},
      {"a journal beside it of another owner",
       [](StoreTest& t) {
         t.dir.write("System.keychain-journal", "", 0600);
         ASSERT_EQ(::chown((t.dir / "System.keychain-journal").c_str(), 4321, 0), 0);
       },
       StoreError::foreignJournal},
      {"a journal beside it that is a link",
       [](StoreTest& t) {
         t.dir.write("elsewhere", "", 0600);
         // makeStore() leaves a journal under this name, and a link cannot be made where a name is
         // taken.
         fs::remove(t.dir / "System.keychain-journal");
         t.dir.symlink(t.dir / "elsewhere", "System.keychain-journal");
       },
       StoreError::foreignJournal},
      {"a write-ahead log beside it",
       [](StoreTest& t) { t.dir.write("System.keychain-wal", "", 0600); },
       StoreError::writeAheadLog},
      {"no key", [](StoreTest& t) { fs::remove(t.keyPath); }, StoreError::keyAbsent},
      {"a key its group may read", chmodKey(0440), StoreError::looseKey},
      {"a key of another owner", chownKey(4321), StoreError::looseKey},
      {"a short key", writeKey(std::string(31, 'k')), StoreError::keyNotAKey},
      {"a long key", writeKey(std::string(33, 'k')), StoreError::keyNotAKey},
      {"an empty key", writeKey(""), StoreError::keyNotAKey},
      {"another key of the right size", writeKey(std::string(32, 'k')), StoreError::badKey},
      {"a key that is a link",
       [](StoreTest& t) {
         fs::rename(t.keyPath, t.dir / "key");
         t.dir.symlink(t.dir / "key", "SystemKey");
       },
       StoreError::keyNotAKey},
      {"a key that is a directory",
       [](StoreTest& t) {
         fs::remove(t.keyPath);
         t.dir.mkdir("SystemKey");
       },
       StoreError::keyNotAKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : dir.names()) fs::remove_all(dir / name);
    makeStore();
    c.setup(*this);
    // Taken after the setup: the state to be kept is the changed one, not the good store.
    const auto before = files();
    // Create::ifAbsent is the mode that might make something: it must not replace a store it
    // refuses, nor make a new key beside a store that has lost its own.
    for (Create create : {Create::ifAbsent, Create::no}) {
      std::unique_ptr<Store> store;
      EXPECT_EQ(openStore(store, create), c.error);
      EXPECT_EQ(store, nullptr);
    }
    std::unique_ptr<Store> reader;
    EXPECT_EQ(Store::openReadOnly(paths(), reader), c.error) << "a reader refuses it alike";
    EXPECT_EQ(reader, nullptr);
    // Compared once after the two writers and the reader, so it covers what any of them may have
    // left, a new journal included.
    EXPECT_EQ(files(), before);
  }
}

// A folder that someone but root may change could have the store, its key or the journal
// swapped under the writer: a store there is neither opened for writing nor made, and only a
// reader, which writes nothing, still reads it.
TEST_F(StoreTest, AFolderSomeoneElseMayChangeIsNotWrittenIn) {
  // The files themselves are good in these cases; only the mode or the owner of the folder around
  // them changes.
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
  };
  for (const Case& c : {Case{"writable by all", 0777, 0}, Case{"writable by its group", 0770, 0},
                        Case{"another user's", 0700, 4321}}) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : dir.names()) fs::remove_all(dir / name);
    // The round before left the folder with a loose mode or another owner. Without putting both
    // back, makeStore() would itself be refused.
    ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    makeStore();
    ASSERT_EQ(::chown(dir.path().c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), c.mode), 0);
    const auto before = files();
    for (Create create : {Create::ifAbsent, Create::no}) {
      std::unique_ptr<Store> store;
      EXPECT_EQ(openStore(store, create), StoreError::unsafeFolder);
      EXPECT_EQ(store, nullptr);
    }
    EXPECT_EQ(files(), before);
    std::unique_ptr<Store> reader;
    EXPECT_EQ(Store::openReadOnly(paths(), reader), StoreError::none);
    EXPECT_EQ(files(), before);

    // Empties the folder but leaves its owner and mode as they are, to try the other half: making
    // a store there instead of opening one.
    for (const std::string& name : dir.names()) fs::remove_all(dir / name);
    std::unique_ptr<Store> store;
    EXPECT_EQ(openStore(store), StoreError::unsafeFolder);
    EXPECT_EQ(dir.count(), 0u) << "no key and no store are made there";
  }
}

// What a backup and restore or an earlier transaction leaves is still ours: a key copied back
// with cp (0600 instead of 0400), a store made read-only, the journal that stays beside it.
TEST_F(StoreTest, UsesItsOwnFilesAfterARestoreAndBesideItsJournal) {
  struct Case {
    const char* name;
    std::function<void(StoreTest&)> setup;
  };
  const Case cases[] = {
      {"a key of 0600", [](StoreTest& t) { ASSERT_EQ(::chmod(t.keyPath.c_str(), 0600), 0); }},
      {"a store of 0400", [](StoreTest& t) { ASSERT_EQ(::chmod(t.storePath.c_str(), 0400), 0); }},
      {"an empty journal", [](StoreTest& t) { t.dir.write("System.keychain-journal", "", 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : dir.names()) fs::remove_all(dir / name);
    makeStore();
    c.setup(*this);
    std::unique_ptr<Store> store;
    // Create::no shows that the files as they are get used, and that nothing is made anew in their
    // place.
    ASSERT_EQ(openStore(store, Create::no), StoreError::none);
    // Opening alone would not prove enough. The change and its commit show that a store of mode
    // 0400 can still be written, since root is not held back by the mode bits.
    ASSERT_TRUE(store->setData(1, "changed"));
    ASSERT_TRUE(store->commit());
    store.reset();
    ASSERT_EQ(openStore(store, Create::no), StoreError::none);
    host::Secret data;
    ASSERT_TRUE(store->data(1, data));
    EXPECT_EQ(data.view(), "changed");
    struct stat st {};
    // lstat does not follow a link, so the owner and mode below are those of the entry beside the
    // store itself.
    ASSERT_EQ(::lstat((dir / "System.keychain-journal").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the journal that stays is root's alone";
  }
}

// A reader sees the store as it lies: a journal with an unfinished write stays as it is and is
// not rolled back, no journal is made where there is none, a store without the service index
// does not get it, and every change fails.
TEST_F(StoreTest, AReaderChangesNothing) {
  // Carries the state of the journal that journalOf() must report after the setup, before a reader
  // has opened the store.
  struct Case {
    const char* name;
    std::function<void(StoreTest&)> setup;
    Journal journal;
  };
  // makeStore() leaves an idle journal, so that case needs no setup. The last case expects none
  // because dropping the index over a separate connection ends with the journal gone.
  const Case cases[] = {
      {"no journal", [](StoreTest& t) { fs::remove(t.dir / "System.keychain-journal"); },
       Journal::none},
      {"the idle journal", [](StoreTest&) {}, Journal::idle},
      {"an unfinished write in the journal",
       [](StoreTest& t) {
         // Starts with a byte other than zero, so files() reports it as hot too. The reader below
         // must still read the item without trying to roll this back.
         t.dir.write("System.keychain-journal", std::string("\xd9\xd5\x05\xf9 unfinished"), 0600);
       },
       Journal::unfinished},
      {"a store made before the service index",
       [](StoreTest& t) { sql(t.storePath, "DROP INDEX items_by_service"); }, Journal::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : dir.names()) fs::remove_all(dir / name);
    makeStore();
    c.setup(*this);
    EXPECT_EQ(journalOf(storePath.c_str()), c.journal);
    const auto before = files();
    const std::string journal =
        dir.exists("System.keychain-journal") ? dir.read("System.keychain-journal") : "<none>";
    std::unique_ptr<Store> store;
    ASSERT_EQ(Store::openReadOnly(paths(), store), StoreError::none);
    std::vector<ItemRecord> items;
    ASSERT_TRUE(store->items(items));
    ASSERT_EQ(items.size(), 1u);
    host::Secret data;
    ASSERT_TRUE(store->data(items[0].id, data));
    EXPECT_EQ(data.view(), "secret");
    // The item exists and its data has just been read, so this failure comes from the store being
    // open for reading only and not from a missing item.
    EXPECT_FALSE(store->setData(items[0].id, "changed"));
    int64_t id = 0;
    EXPECT_FALSE(store->create({kGenericPassword, "l", "a", "s"}, "x", {}, id));
    EXPECT_FALSE(store->remove(items[0].id));
    // Fails although nothing is waiting to be written, so a caller cannot take a reader's session
    // for a saved one.
    EXPECT_FALSE(store->commit());
    // Closed before the last comparison, so that whatever closing does to the files is covered as
    // well.
    store.reset();
    EXPECT_EQ(files(), before);
    EXPECT_EQ(
        dir.exists("System.keychain-journal") ? dir.read("System.keychain-journal") : "<none>",
        journal)
        << "the journal stays byte for byte";
  }
}

}  // namespace
}  // namespace keychain
