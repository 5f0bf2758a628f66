#include "keychain/store_place.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keychain/store.h"
#include "store_fixture.h"

namespace keychain {
namespace {

namespace fs = std::filesystem;

class StorePlaceTest : public testing_support::StoreFixture {};

TEST_F(StorePlaceTest, FirstUseMakesTheKeyAndTheStoreWithTheirModes) {
  std::unique_ptr<Store> store;
  EXPECT_EQ(openStore(store, Create::no), StoreError::absent);
  EXPECT_EQ(dir.count(), 0u) << "nothing is made without Create::ifAbsent";

  ASSERT_EQ(openStore(store), StoreError::none);
  ASSERT_TRUE(store->commit());
  store.reset();
  EXPECT_EQ(dir.count(), 2u) << "no temporary is left behind";
  struct stat st {};
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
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

// A file at the store's path or beside it that is not its own: not a store file of ours, not
// a regular file, not root's alone; a journal or a log beside it that someone else may have put
// there; a key that is missing, loose or not a key.
TEST_F(StorePlaceTest, RefusesFilesThatAreNotItsOwnAndLeavesThemAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void(StoreFixture&)> setup;
    StoreError error;
  };
  const auto replaceStore = [](const std::string& content) {
    return [content](StoreFixture& t) { t.dir.write("System.keychain", content, 0600); };
  };
  const auto writeKey = [](const std::string& content) {
    return [content](StoreFixture& t) { t.dir.write("SystemKey", content, 0400); };
  };
  const auto chmodStore = [](mode_t mode) {
    return [mode](StoreFixture& t) { ASSERT_EQ(::chmod(t.storePath.c_str(), mode), 0); };
  };
  const auto chownStore = [](uid_t owner) {
    return [owner](StoreFixture& t) { ASSERT_EQ(::chown(t.storePath.c_str(), owner, 0), 0); };
  };
  const auto chmodKey = [](mode_t mode) {
    return [mode](StoreFixture& t) { ASSERT_EQ(::chmod(t.keyPath.c_str(), mode), 0); };
  };
  const auto chownKey = [](uid_t owner) {
    return [owner](StoreFixture& t) { ASSERT_EQ(::chown(t.keyPath.c_str(), owner, 0), 0); };
  };
  const std::vector<Case> cases{
      {"not a database", replaceStore(std::string(5000, 'x')), StoreError::notOurs},
      {"an empty file", replaceStore(""), StoreError::notOurs},
      {"shorter than a header", replaceStore(std::string("SQLite format 3\0", 16)),
       StoreError::notOurs},
      {"a foreign database",
       [](StoreFixture& t) {
         fs::remove(t.storePath);
         sql(t.storePath, "CREATE TABLE t(x); INSERT INTO t VALUES(1);");
       },
       StoreError::notOurs},
      {"a later version of ours",
       [](StoreFixture& t) { sql(t.storePath, "PRAGMA user_version = 2"); }, StoreError::notOurs},
      {"ours, switched to WAL mode",
       [](StoreFixture& t) { sql(t.storePath, "PRAGMA journal_mode = WAL"); }, StoreError::notOurs},
      {"a directory",
       [](StoreFixture& t) {
         fs::remove(t.storePath);
         t.dir.mkdir("System.keychain");
       },
       StoreError::notRegular},
      {"a link to a good store",
       [](StoreFixture& t) {
         fs::rename(t.storePath, t.dir / "elsewhere");
         t.dir.symlink(t.dir / "elsewhere", "System.keychain");
       },
       StoreError::notRegular},
      {"a FIFO",
       [](StoreFixture& t) {
         fs::remove(t.storePath);
         ASSERT_EQ(::mkfifo(t.storePath.c_str(), 0600), 0);
       },
       StoreError::notRegular},
      {"a store others may read", chmodStore(0644), StoreError::looseStore},
      {"a store its group may write", chmodStore(0620), StoreError::looseStore},
      {"a store of another owner", chownStore(4321), StoreError::looseStore},
      {"a journal beside it that others may read",
       [](StoreFixture& t) { t.dir.write("System.keychain-journal", "", 0604); },
       StoreError::foreignJournal},
      {"a journal beside it of another owner",
       [](StoreFixture& t) {
         t.dir.write("System.keychain-journal", "", 0600);
         ASSERT_EQ(::chown((t.dir / "System.keychain-journal").c_str(), 4321, 0), 0);
       },
       StoreError::foreignJournal},
      {"a journal beside it that is a link",
       [](StoreFixture& t) {
         t.dir.write("elsewhere", "", 0600);
         fs::remove(t.dir / "System.keychain-journal");
         t.dir.symlink(t.dir / "elsewhere", "System.keychain-journal");
       },
       StoreError::foreignJournal},
      {"a write-ahead log beside it",
       [](StoreFixture& t) { t.dir.write("System.keychain-wal", "", 0600); },
       StoreError::writeAheadLog},
      {"no key", [](StoreFixture& t) { fs::remove(t.keyPath); }, StoreError::keyAbsent},
      {"a key its group may read", chmodKey(0440), StoreError::looseKey},
      {"a key of another owner", chownKey(4321), StoreError::looseKey},
      {"a short key", writeKey(std::string(31, 'k')), StoreError::keyNotAKey},
      {"a long key", writeKey(std::string(33, 'k')), StoreError::keyNotAKey},
      {"an empty key", writeKey(""), StoreError::keyNotAKey},
      {"a key that is a link",
       [](StoreFixture& t) {
         fs::rename(t.keyPath, t.dir / "key");
         t.dir.symlink(t.dir / "key", "SystemKey");
       },
       StoreError::keyNotAKey},
      {"a key that is a directory",
       [](StoreFixture& t) {
         fs::remove(t.keyPath);
         t.dir.mkdir("SystemKey");
       },
       StoreError::keyNotAKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefused(c.setup, c.error);
  }
}

// A folder that someone but root may change could have the store, its key or the journal
// swapped under the writer: a store there is neither opened for writing nor made, and only a
// reader, which writes nothing, still reads it.
TEST_F(StorePlaceTest, AFolderSomeoneElseMayChangeIsNotWrittenIn) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
  };
  for (const Case& c : {Case{"writable by all", 0777, 0}, Case{"writable by its group", 0770, 0},
                        Case{"another user's", 0700, 4321}}) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : dir.names()) fs::remove_all(dir / name);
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

    for (const std::string& name : dir.names()) fs::remove_all(dir / name);
    std::unique_ptr<Store> store;
    EXPECT_EQ(openStore(store), StoreError::unsafeFolder);
    EXPECT_EQ(dir.count(), 0u) << "no key and no store are made there";
  }
}

// What a backup and restore or an earlier transaction leaves is still ours: a key copied back
// with cp (0600 instead of 0400), a store made read-only, the journal that stays beside it.
TEST_F(StorePlaceTest, UsesItsOwnFilesAfterARestoreAndBesideItsJournal) {
  struct Case {
    const char* name;
    std::function<void(StoreFixture&)> setup;
  };
  const Case cases[] = {
      {"a key of 0600", [](StoreFixture& t) { ASSERT_EQ(::chmod(t.keyPath.c_str(), 0600), 0); }},
      {"a store of 0400",
       [](StoreFixture& t) { ASSERT_EQ(::chmod(t.storePath.c_str(), 0400), 0); }},
      {"an empty journal",
       [](StoreFixture& t) { t.dir.write("System.keychain-journal", "", 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : dir.names()) fs::remove_all(dir / name);
    makeStore();
    c.setup(*this);
    std::unique_ptr<Store> store;
    ASSERT_EQ(openStore(store, Create::no), StoreError::none);
    ASSERT_TRUE(store->setData(1, "changed"));
    ASSERT_TRUE(store->commit());
    store.reset();
    ASSERT_EQ(openStore(store, Create::no), StoreError::none);
    host::Secret data;
    ASSERT_TRUE(store->data(1, data));
    EXPECT_EQ(data.view(), "changed");
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "System.keychain-journal").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the journal that stays is root's alone";
  }
}

// A reader sees the store as it lies: a journal with an unfinished write stays as it is and is
// not rolled back, no journal is made where there is none, a store without the service index
// does not get it, and every change fails.
TEST_F(StorePlaceTest, AReaderChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(StoreFixture&)> setup;
    Journal journal;
  };
  const Case cases[] = {
      {"no journal", [](StoreFixture& t) { fs::remove(t.dir / "System.keychain-journal"); },
       Journal::none},
      {"the idle journal", [](StoreFixture&) {}, Journal::idle},
      {"an unfinished write in the journal",
       [](StoreFixture& t) {
         t.dir.write("System.keychain-journal", std::string("\xd9\xd5\x05\xf9 unfinished"), 0600);
       },
       Journal::unfinished},
      {"a store made before the service index",
       [](StoreFixture& t) { sql(t.storePath, "DROP INDEX items_by_service"); }, Journal::none},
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
    EXPECT_FALSE(store->setData(items[0].id, "changed"));
    int64_t id = 0;
    EXPECT_FALSE(store->create({kGenericPassword, "l", "a", "s"}, "x", {}, id));
    EXPECT_FALSE(store->remove(items[0].id));
    EXPECT_FALSE(store->commit());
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
