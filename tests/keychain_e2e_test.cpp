// "keychain" and "delvpnkey" against the System keychain store of the sandbox.
#include "keychain_e2e.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives the 255 values a program argument can carry: arguments are zero-terminated strings, so a
// zero byte would end the secret early. The tool's tests cover that byte, since the tool reads its
// secret from standard input.
std::string everyByteButZero() {
  std::string out;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int c = 1; c < 256; ++c) out += char(c);
  return out;
}

// The largest argument Linux passes: 128 KiB with its terminating zero byte.
std::string largestArgument() {
  std::string out(128 * 1024 - 1, '\0');
  // Multiplication and remainder bind before the addition, so this is 'a' plus (i * 7) % 26: a, h,
  // o, v, c and so on. As 7 and 26 share no factor, all 26 letters come up before the pattern
  // repeats, and a cut or shifted copy does not compare equal.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = char('a' + i * 7 % 26);
  return out;
}

// Whether any file of the sandbox holds the bytes.
bool anyFileHolds(const Sandbox& box, std::string_view bytes) {
  // Walks the sandbox's tree from the host's side. Only regular files are read, since opening a
  // FIFO with no writer would block the test.
  for (const auto& e : fs::recursive_directory_iterator(box.root())) {
    if (e.is_regular_file() && readFile(e.path()).find(bytes) != std::string::npos) return true;
  }
  return false;
}

// The tests compare a folder's whole listing with this, so a temporary file left behind fails them
// just as a missing store or journal does.
const std::vector<std::string> kStoreFiles{"System.keychain", "System.keychain-journal"};

TEST(Keychain, FirstStoreMakesTheKeyTheStoreAndTheItem) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  RunOptions hostile;
  // With umask 000 nothing is masked off the mode of a new file, so the 0600 and 0400 expected
  // below have to come from modes the helper sets itself.
  hostile.prefix = "umask 000";
  expectQuiet(box.run({"keychain", "s3cret"}, hostile));
  EXPECT_EQ(ownerAndMode(box.host(kStore)), "0:0 0600");
  // The journal stays beside the store, and is as private as the store.
  EXPECT_EQ(ownerAndMode(box.host(std::string(kStore) + "-journal")), "0:0 0600");
  EXPECT_EQ(ownerAndMode(box.host(kKey)), "0:0 0400");
  EXPECT_EQ(box.read(kKey)->size(), 32u);
  EXPECT_EQ(namesIn(box, kKeychains), kStoreFiles);
  EXPECT_EQ(namesIn(box, kVarDb), std::vector<std::string>{"SystemKey"});
  EXPECT_EQ(box.items(), json::array({sharedSecretItem("s3cret")}));
  EXPECT_EQ(sqlValue(box.host(kStore), "PRAGMA integrity_check"), "ok");
}

TEST(Keychain, WithoutItsSecretMakesNoStoreAndNoKey) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  const Snapshot before = snapshot(box);
  // No secret argument at all. That differs from an empty one, which SecretsAreStoredByteForByte
  // passes and which is stored as an item with no data.
  expectQuiet(box.run({"keychain"}));
  EXPECT_TRUE(diff(before, snapshot(box)).empty());
  EXPECT_FALSE(box.exists(kStore));
  EXPECT_FALSE(box.exists(kKey));
}

TEST(Keychain, AnUpdateReplacesOnlyTheData) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  expectQuiet(box.run({"keychain", "first"}));
  // Attributes someone changed since stay as they are: the update never rewrites them.
  ASSERT_EQ(sqlExec(box.host(kStore), "UPDATE items SET label = CAST('relabelled' AS BLOB)"),
            std::nullopt);
  // The id is kept to compare after the update: an item deleted and added again under a new id
  // would fail, even with the same attributes.
  const std::string id = box.sql("SELECT id FROM items");
  expectQuiet(box.run({"keychain", "second"}));
  json expected = sharedSecretItem("second");
  expected["label"] = "relabelled";
  EXPECT_EQ(box.items(), json::array({expected}));
  EXPECT_EQ(box.sql("SELECT id FROM items"), id);
}

TEST(Keychain, SecretsAreStoredByteForByte) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    std::string secret;
  };
  for (const Case& c : {Case{"empty", ""}, Case{"every byte but zero", everyByteButZero()},
                        Case{"128 KiB with its terminator", largestArgument()},
                        Case{"UTF-8 text", "p\xc3\xa4ss \xe2\x82\xac 'q\" $x `y`"}}) {
    SCOPED_TRACE(c.name);
    // Each secret goes in by both routes: into a box with no store, where the helper creates the
    // item, and into a second box, where it replaces the data of an item that is there. The older
    // secret differs in length from the new ones, so remains of it would show.
    KeychainBox created;
    expectQuiet(created.run({"keychain", c.secret}));
    EXPECT_EQ(created.dataOfItems(), std::vector<std::string>{hex(c.secret)});
    KeychainBox updated;
    expectQuiet(updated.run({"keychain", "an older secret"}));
    expectQuiet(updated.run({"keychain", c.secret}));
    EXPECT_EQ(updated.dataOfItems(), std::vector<std::string>{hex(c.secret)});
  }
}

TEST(Keychain, NoSecretIsEverInAFileInClear) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  // The first secret is over 5,000 bytes long and is then replaced by one of about 300. Its old
  // bytes could linger in freed parts of the database or in the journal, which is why both secrets
  // are looked for after the second run.
  const std::string first = "first-secret-" + largestArgument().substr(0, 5000);
  const std::string second = "second-secret-" + largestArgument().substr(7, 300);
  expectQuiet(box.run({"keychain", first}));
  expectQuiet(box.run({"keychain", second}));
  // Reading the secret back first proves it was stored; otherwise the searches below would also
  // pass on a store that holds nothing. They look for the short prefixes only, so a partial copy
  // is found too.
  EXPECT_EQ(box.dataOfItems(), std::vector<std::string>{hex(second)});
  EXPECT_FALSE(anyFileHolds(box, "first-secret-"));
  EXPECT_FALSE(anyFileHolds(box, "second-secret-"));
}

TEST(Keychain, AnUpdateOpensEveryAclThatHasAnApplicationList) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    std::function<void(KeychainBox&)> setup;  // after the item was made by the helper
    int accessWrites;
  };
  // Turns SQL statements into a setup step. The string is captured by value because the step runs
  // later, when the argument it was made from may be gone.
  const auto sql = [](const std::string& statements) {
    return [statements](KeychainBox& box) {
      ASSERT_EQ(sqlExec(box.host(kStore), statements), std::nullopt);
    };
  };
  for (const Case& c : {
           // An ACL has a list when its restricted column is 1, even with no rows in
           // acl_applications, as in the second case. The number is the count of access writes
           // expected after the update: 0 if there was no list to remove, otherwise 1.
           Case{"no ACL has a list", sql(""), 0},
           Case{"a present but empty list",
                sql("UPDATE acls SET restricted = 1 WHERE position = 1"), 1},
           Case{"a list of programs",
                sql("UPDATE acls SET restricted = 1 WHERE position = 0;"
                    "INSERT INTO acl_applications VALUES(1, 0, 0, CAST('/usr/bin/a' AS BLOB)),"
                    " (1, 0, 1, CAST('/usr/bin/b' AS BLOB))"),
                1},
           Case{"a third ACL, only the middle one listed",
                sql("INSERT INTO acls VALUES(1, 2, CAST('third' AS BLOB), x'0003', 0);"
                    "UPDATE acls SET restricted = 1 WHERE position = 1;"
                    "INSERT INTO acl_applications VALUES(1, 1, 0, CAST('/usr/bin/a' AS BLOB))"),
                1},
       }) {
    SCOPED_TRACE(c.name);
    KeychainBox box;
    expectQuiet(box.run({"keychain", "old"}));
    // Prompt selectors of their own, to show that they are handed back unchanged.
    ASSERT_EQ(sqlExec(box.host(kStore), "UPDATE acls SET prompt_selector = x'ab' || position"),
              std::nullopt);
    c.setup(box);
    // Taken after the setup, so an ACL the case added is included. The selectors set above end in
    // the ACL's position and so differ from each other: one that was reset, or handed back to the
    // wrong ACL, would change this string.
    const std::string selectors =
        box.sql("SELECT group_concat(hex(prompt_selector) || hex(description)) FROM acls");
    expectQuiet(box.run({"keychain", "new"}));
    EXPECT_EQ(box.sql("SELECT group_concat(hex(prompt_selector) || hex(description)) FROM acls"),
              selectors);
    const json items = box.items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["access_writes"], c.accessWrites);
    EXPECT_EQ(items[0]["data_hex"], hex("new"));
    // A null means the ACL has no list at all. An empty array would still be a list, the state the
    // second case starts from.
    for (const json& acl : items[0]["acls"]) EXPECT_TRUE(acl["applications"].is_null()) << acl;
    // The rows of the removed lists have to go too; clearing restricted alone would leave them
    // behind.
    EXPECT_EQ(box.sql("SELECT count(*) FROM acl_applications"), "0");
  }
}

TEST(Keychain, AnItemTheToolMadeGetsItsAccessOpenedOnUpdate) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  box.add(kSharedService, kSharedAccount, "from the tool");
  ASSERT_EQ(box.items()[0]["acls"][0]["applications"], json::array({kKeychainToolInside}));
  expectQuiet(box.run({"keychain", "from the helper"}));
  const json items = box.items();
  ASSERT_EQ(items.size(), 1u);
  // The whole item can be compared, label and ACL descriptions included, because the tool uses the
  // service as label when none is given, and that is the label the helper's own item has. The
  // update itself rewrites no label.
  json expected = sharedSecretItem("from the helper", 1);
  EXPECT_EQ(items[0], expected);
}

TEST(Keychain, AnotherAccountIsAnotherItem) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  // Same service, other account: an item is matched by both. This one is older, so a helper that
  // looked at the service alone would overwrite it instead of adding its own.
  box.add(kSharedService, "someone.else", "theirs");
  const json theirs = box.items()[0];
  expectQuiet(box.run({"keychain", "ours"}));
  expectQuiet(box.run({"keychain", "ours again"}));
  EXPECT_EQ(box.items(), json::array({theirs, sharedSecretItem("ours again")}));
}

TEST(Keychain, RacingHelpersMakeOneItemBetweenThem) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  // All 32 wait at a FIFO and start together when it opens, on a system with no store or key.
  RunOptions o;
  o.before = {steps::program({"mkfifo", "/tmp/go"})};
  for (int i = 1; i <= 32; ++i) {
    steps::Step racer =
        steps::programAs(kFrontEnd, {kHelperInside, "keychain", "racer-" + std::to_string(i)});
    racer.name = "racer";
    racer.background = true;
    racer.gate = "/tmp/go";
    racer.mayFail = true;  // its status is the test's to check
    o.before.push_back(std::move(racer));
  }
  o.before.push_back(steps::program({"sleep", "0.3"}));
  o.before.push_back(steps::writeFile("/tmp/go", ""));
  steps::Step all;
  all.await = "racer";
  const RunResult r = box.runStep(all, o);
  ASSERT_EQ(r.status, 0) << r.log;
  int runs = 0;
  for (const steps::StepResult& step : r.steps) {
    if (step.name != "racer") continue;
    ++runs;
    EXPECT_EQ(step.status, 0) << runs << " " << step.failure;
  }
  EXPECT_EQ(runs, 32);
  const json items = box.items();
  ASSERT_EQ(items.size(), 1u);
  std::set<std::string> secrets;
  for (int i = 1; i <= 32; ++i) secrets.insert(hex("racer-" + std::to_string(i)));
  EXPECT_TRUE(secrets.contains(items[0]["data_hex"])) << items[0];
  EXPECT_EQ(namesIn(box, kKeychains), kStoreFiles);
  EXPECT_EQ(namesIn(box, kVarDb), std::vector<std::string>{"SystemKey"});
  EXPECT_EQ(sqlValue(box.host(kStore), "PRAGMA integrity_check"), "ok");
}

// Stores and keys that are not ours: a refusal that leaves every byte as it was.
TEST(Keychain, AStoreOrKeyThatIsNotOursIsNeverTouched) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    std::function<void(KeychainBox&)> setup;
  };
  const auto writeStore = [](const std::string& content) {
    return [content](KeychainBox& box) { box.write(kStore, content, 0600); };
  };
  const auto writeKey = [](const std::string& content) {
    return [content](KeychainBox& box) { box.write(kKey, content, 0400); };
  };
  // Inside these lambdas the system calls need their leading "::", because the local names chmod
  // and chown hide them.
  const auto chmod = [](const char* path, mode_t mode) {
    return [=](KeychainBox& box) { ASSERT_EQ(::chmod(box.host(path).c_str(), mode), 0); };
  };
  const auto chown = [](const char* path, uid_t owner) {
    return [=](KeychainBox& box) { ASSERT_EQ(::chown(box.host(path).c_str(), owner, 0), 0); };
  };
  // A key of the right length and mode, so that only its bytes are wrong. They run 11, 48, 85 and
  // on in steps of 37, cut to one byte each.
  std::string otherKey(32, '\0');
  for (std::size_t i = 0; i < otherKey.size(); ++i) otherKey[i] = char(i * 37 + 11);
  const Case cases[] = {
      Case{"a store that is not a database", writeStore(std::string(40000, '\x5a'))},
      Case{"an empty store file", writeStore("")},
      Case{"another program's database",
           [](KeychainBox& box) {
             fs::remove(box.host(kStore));
             ASSERT_EQ(sqlExec(box.host(kStore),
                               "CREATE TABLE items(x); INSERT INTO items "
                               "VALUES('com.apple.ras')"),
                       std::nullopt);
           }},
      Case{"our store with another schema",
           [](KeychainBox& box) {
             ASSERT_EQ(sqlExec(box.host(kStore), "ALTER TABLE items ADD COLUMN extra"),
                       std::nullopt);
           }},
      Case{"a store that is a link",
           [](KeychainBox& box) {
             // The link leads to the genuine store, so being a link is the only thing wrong with
             // it.
             fs::rename(box.host(kStore), box.host("/Library/Keychains/real"));
             box.symlink("/Library/Keychains/real", kStore);
           }},
      Case{"a store that is a FIFO",
           [](KeychainBox& box) {
             fs::remove(box.host(kStore));
             ASSERT_EQ(::mkfifo(box.host(kStore).c_str(), 0600), 0);
           }},
      Case{"a store others may read", chmod(kStore, 0644)},
      Case{"a store of another user", chown(kStore, kUser)},
      Case{"a journal beside it that others may read",
           [](KeychainBox& box) { box.write(std::string(kStore) + "-journal", "", 0644); }},
      Case{"a store without its key", [](KeychainBox& box) { fs::remove(box.host(kKey)); }},
      Case{"a key its group may read", chmod(kKey, 0440)},
      Case{"a key too short", writeKey(std::string(31, 'k'))},
      Case{"a key too long", writeKey(std::string(33, 'k'))},
      Case{"another key", writeKey(otherKey)},
      // A folder someone else may change: a link planted where SQLite writes the journal
      // would redirect root's write.
      Case{"a store folder writable by all", chmod(kKeychains, 0777)},
      Case{"a store folder of another user", chown(kKeychains, kUser)},
      Case{"a key folder writable by all", chmod(kVarDb, 0777)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeychainBox box;
    expectQuiet(box.run({"keychain", "old"}));
    box.add(kRasService, "vpn", "ras secret");  // what "delvpnkey" would delete
    c.setup(box);
    const Snapshot before = snapshot(box);
    RunOptions bounded;
    // Opening a FIFO can block for good, so the case with one needs a limit to fail instead of
    // hanging.
    bounded.timeout = std::chrono::seconds(20);
    // A refusal by "keychain" shows neither in its output nor in its status: the call is checked
    // just as a successful one is. "delvpnkey" and "uninstall" do report it, with 255.
    expectQuiet(box.run({"keychain", "new"}, bounded));
    expectQuiet(box.run({"delvpnkey"}, bounded), 255);
    // The box holds no other file "uninstall" removes: only its deletion could change anything.
    expectQuiet(box.run({"uninstall"}, bounded), 255);
    EXPECT_TRUE(diff(before, snapshot(box)).empty());
  }
}

// A backup of the key taken with a redirection under umask 077 is 0600, and so is the key an
// administrator restores from it with cp: still root's alone, so still the store's key.
TEST(Keychain, AKeyRestoredWithCpIsStillOurs) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  expectQuiet(box.run({"keychain", "old"}));
  box.add(kRasService, "vpn", "ras secret");
  const std::string key = kKey;
  steps::Step backup = steps::program({"cat", key});
  backup.out = "/var/backup-key";
  RunOptions o;
  o.before = {backup, steps::program({"chmod", "600", "/var/backup-key"}),
              steps::program({"rm", key})};
  const RunResult restore = box.runStep(steps::program({"cp", "/var/backup-key", key}), o);
  ASSERT_EQ(restore.status, 0) << restore.log << restore.err;
  ASSERT_EQ(ownerAndMode(box.host(kKey)), "0:0 0600");
  expectQuiet(box.run({"keychain", "new"}));
  EXPECT_EQ(box.dataOfItems(), (std::vector<std::string>{hex("new"), hex("ras secret")}));
  expectQuiet(box.run({"delvpnkey"}));
  EXPECT_EQ(box.dataOfItems(), std::vector<std::string>{hex("new")});
  EXPECT_EQ(ownerAndMode(box.host(kKey)), "0:0 0600") << "the key is left as it was";
}

TEST(Delvpnkey, DeletesTheFirstRasItemInCreationOrderOnePerRun) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  box.add(kRasService, "first", "1");
  expectQuiet(box.run({"keychain", "shared"}));
  box.add(kRasService, "second", "2");
  // Creation order is first, shared, second. The first run has to take index 0 and the next one
  // index 2, passing over the helper's item between them; the third finds no ras item and fails
  // without a change.
  const json all = box.items();
  ASSERT_EQ(all.size(), 3u);

  expectQuiet(box.run({"delvpnkey"}));
  EXPECT_EQ(box.items(), json::array({all[1], all[2]}));
  expectQuiet(box.run({"delvpnkey"}));
  EXPECT_EQ(box.items(), json::array({all[1]}));
  const Snapshot before = snapshot(box);
  expectQuiet(box.run({"delvpnkey"}), 255);
  EXPECT_TRUE(diff(before, snapshot(box)).empty());
  // Each item has two ACLs, so six rows were there before the deletions and the two left are those
  // of the shared item.
  EXPECT_EQ(box.sql("SELECT count(*) FROM acls"), "2") << "the deleted items' ACLs went too";
}

TEST(Delvpnkey, FailsAndMakesNothingWithoutAStore) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  const Snapshot before = snapshot(box);
  // Where "keychain" would make a store, this command has nothing to delete, so it fails and
  // leaves neither store nor key.
  expectQuiet(box.run({"delvpnkey"}), 255);
  EXPECT_TRUE(diff(before, snapshot(box)).empty());
}

}  // namespace
}  // namespace e2e
