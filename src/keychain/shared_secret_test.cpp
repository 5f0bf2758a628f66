#include "keychain/shared_secret.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/proc/resources.h"
#include "temp_dir.h"

namespace keychain {
namespace {

using Apps = std::vector<std::string>;

TEST(OpenAccessToAllApplications, DropsEveryApplicationListEvenAnEmptyOne) {
  struct Case {
    const char* name;
    std::vector<AclRecord> acls;
    bool changed;
  };
  // The explicit length keeps the zero bytes; built from the pointer alone, the string would end
  // at the first one and be empty.
  const AclRecord open{std::nullopt, "open", std::string("\0\1\0\0", 4)};
  // An engaged but empty list is not the same as no list: this ACL counts as restricted, so
  // opening it must report a change.
  const AclRecord empty{Apps{}, "empty", "e"};
  const AclRecord listed{Apps{"/usr/bin/a", "/usr/bin/b"}, "listed", "l"};
  for (const Case& c :
       {Case{"no ACL at all", {}, false}, Case{"no ACL has a list", {open, open}, false},
        Case{"an empty list", {empty}, true},
        Case{"a list between open ACLs", {open, listed, open}, true},
        Case{"every kind", {listed, empty, open}, true}}) {
    SCOPED_TRACE(c.name);
    aclChanged = !c.changed;  // the pass must set the flag either way
    // The object gets its own copy of the records, so the originals in the case remain to compare
    // with after the pass edits it in place.
    const Access access = std::make_shared<AccessObject>(AccessObject{c.acls});
    const Access result = openAccessToAllApplications(access);
    EXPECT_EQ(result, access) << "the same access object comes back";
    EXPECT_EQ(aclChanged, c.changed);
    ASSERT_EQ(result->acls.size(), c.acls.size());
    for (std::size_t i = 0; i < c.acls.size(); ++i) {
      // This tests that the optional is absent; a list that was merely emptied would still be
      // engaged and fail here.
      EXPECT_FALSE(result->acls[i].applications) << i;
      EXPECT_EQ(result->acls[i].description, c.acls[i].description) << i;
      EXPECT_EQ(result->acls[i].promptSelector, c.acls[i].promptSelector) << i;
    }
  }
}

TEST(OpenAccessToAllApplications, NoAccessObjectGivesNoneAndClearsTheFlag) {
  // Starting from true makes the clearing visible.
  aclChanged = true;
  EXPECT_EQ(openAccessToAllApplications(nullptr), nullptr);
  EXPECT_FALSE(aclChanged);
}

TEST(AccessCreate, TrustsTheCallingProgramInTwoAcls) {
  Access access;
  ASSERT_EQ(accessCreate("described", access), kSuccess);
  ASSERT_NE(access, nullptr);
  const AclRecord expected{Apps{*host::ownExecutable()}, "described",
                           std::string(kDefaultPromptSelector)};
  EXPECT_EQ(access->acls, (std::vector<AclRecord>{expected, expected}));
}

class SharedSecretItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (::geteuid() != 0) GTEST_SKIP() << "the store is made owned by root, which needs root";
  }
  Session session(Create create = Create::ifAbsent) {
    return openKeychain({storePath.c_str(), keyPath.c_str()}, create);
  }
  // Declared before the paths, which are built from it during construction.
  testing_support::TempDir dir;
  std::string storePath = dir / "System.keychain";
  std::string keyPath = dir / "SystemKey";
};

TEST_F(SharedSecretItemTest, IsCreatedWithItsAttributesAndNoApplicationList) {
  {
    // The inner scope ends this session after its commit, so the checks below read through a new
    // one.
    Session keychain = session();
    // Three bytes with a zero in the middle: data cut at the zero would come back as one byte.
    createSharedSecretItem(keychain, std::string("a\0b", 3), "acct", "svc", "lab");
    ASSERT_EQ(keychain.commit(), kSuccess);
  }
  Session keychain = session();
  ASSERT_NE(keychain.store(), nullptr);
  std::vector<ItemRecord> items;
  ASSERT_TRUE(keychain.store()->items(items));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].attributes, (ItemAttributes{kGenericPassword, "lab", "acct", "svc"}));
  // Creating an item writes its ACLs without counting; only a later setAcls raises this number.
  // Zero therefore shows that the item was open from the start, not opened by a second write.
  EXPECT_EQ(items[0].accessWrites, 0);
  host::Secret data;
  ASSERT_TRUE(keychain.store()->data(items[0].id, data));
  EXPECT_EQ(data.view(), std::string("a\0b", 3));
  std::vector<AclRecord> acls;
  ASSERT_TRUE(keychain.store()->acls(items[0].id, acls));
  const AclRecord open{std::nullopt, "lab", std::string(kDefaultPromptSelector)};
  EXPECT_EQ(acls, (std::vector<AclRecord>{open, open}));
}

TEST_F(SharedSecretItemTest, CallsOnAMissingOrUnusableKeychainFailWithoutEffect) {
  Session missing = session(Create::no);
  std::optional<Item> item;
  EXPECT_EQ(findGenericPassword(missing, "svc", "", item), kNoSuchKeychain);
  EXPECT_FALSE(item);
  EXPECT_EQ(itemDelete(item), kInvalidItemRef);
  EXPECT_EQ(itemModifyData(item, "x"), kInvalidItemRef);
  Access access;
  EXPECT_EQ(itemCopyAccess(item, access), kInvalidItemRef);
  EXPECT_EQ(access, nullptr);
  // Neither a store nor a key was made by the failed calls.
  EXPECT_EQ(dir.count(), 0u);

  {
    // A reference to an item deleted since names no item.
    Session keychain = session();
    createSharedSecretItem(keychain, "x", "acct", "svc", "lab");
    ASSERT_EQ(findGenericPassword(keychain, "svc", "", item), kSuccess);
    ASSERT_EQ(itemDelete(item), kSuccess);
    // The reference still holds a value after the deletion, so this failure comes from the missing
    // item, unlike the empty reference above.
    EXPECT_EQ(itemDelete(item), kInvalidItemRef);
    EXPECT_EQ(itemModifyData(item, "x"), kInvalidItemRef);
    EXPECT_EQ(itemCopyAccess(item, access), kInvalidItemRef);
    EXPECT_EQ(access, nullptr);
    item.reset();
  }
  // Opening the session put a store and key in place even though nothing was committed; they go so
  // that the foreign file starts from an empty folder.
  for (const std::string& name : dir.names()) std::filesystem::remove(dir / name);

  // At 14 bytes this is shorter than the 100-byte header the store demands, so it is refused
  // before SQLite opens it.
  dir.write("System.keychain", "not a keychain", 0600);
  Session foreign = session();
  EXPECT_EQ(findGenericPassword(foreign, "svc", "", item), kInvalidKeychain);
  EXPECT_NE(itemCreateFromContent(foreign, kGenericPassword, {}, "x", nullptr, item), kSuccess);
  // A store is created only where none exists, so a foreign file is never replaced.
  EXPECT_EQ(dir.read("System.keychain"), "not a keychain");
}

}  // namespace
}  // namespace keychain
