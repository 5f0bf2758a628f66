#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "checks.h"
#include "host/base/secret.h"
#include "host/fs/file_status.h"
#include "host/fs/untrusted_file.h"
#include "keychain/keychain_api.h"
#include "keychain/sealing_key.h"
#include "keychain/store.h"
#include "names.h"
#include "store_problem.h"
#include "text.h"

namespace doctor {
namespace {

using keychain::StoreError;

constexpr const keychain::StorePaths& kPaths = keychain::kSystemStore;

std::string describedMode(const host::FileOwnership& file) {
  return tools::octalMode(file.permissions);
}

Remedy folderFix(const std::string& folder) {
  host::FileStatus st;
  if (host::describePath(folder.c_str(), host::Links::describe, st) != 0 ||
      st.kind != host::FileKind::directory) {
    return advice("put a folder of root's that group and others may not write in place of " +
                  folder);
  }
  const std::string f = shellWord(folder);
  return command("chown root:root " + f + " && chmod go-w " + f);
}

// Whether the store is there; a store that is there but not usable fails.
enum class Found { absent, usable, unusable };

Found checkStoreFile(Report& report) {
  const char* check = "keychain store";
  const std::string store = kPaths.keychain;
  host::FileOwnership file;
  const int rc = host::describeRegularFile(kPaths.keychain, file);
  if (rc == -ENOENT) {
    report.warn(check, store + " is absent: no shared secret was stored yet",
                advice("the front-end stores it with \"keychain\" (or: quon-keychain "
                       "add-generic-password)"));
    return Found::absent;
  }
  if (rc == -EACCES || rc == -EPERM) {
    if (!report.asRoot()) {
      report.skip(check, store);
    } else {
      report.fail(check, tools::storeProblem(StoreError::notPermitted, kPaths),
                  advice("find out what keeps root from looking at it"));
    }
    return Found::unusable;
  }
  if (rc != 0) {
    report.fail(check, tools::storeProblem(StoreError::notRegular, kPaths),
                advice("move it away; the next \"keychain\" makes a new store"));
    return Found::unusable;
  }
  if (!keychain::privateToRoot(file)) {
    report.fail(check, tools::storeProblem(StoreError::looseStore, kPaths),
                command("chown root " + store + " && chmod 600 " + store));
    return Found::unusable;
  }
  // The helper's own test: a store whose folder, or whose key's, someone else may change is
  // not used.
  if (const std::optional<std::string> folder = keychain::unusableFolder(kPaths)) {
    report.fail(check, tools::storeProblem(StoreError::unsafeFolder, kPaths), folderFix(*folder));
    return Found::unusable;
  }
  report.ok(check, store + ": root's, mode " + describedMode(file));
  return Found::usable;
}

// The key, read as the helper reads it.
bool checkKey(Found store, Report& report) {
  const char* check = "keychain key";
  const std::string key = kPaths.key;
  host::Secret bytes;
  const StoreError e = keychain::readKey(kPaths.key, bytes);
  if (e == StoreError::absent && store == Found::absent) {
    report.ok(check, key + " is absent: the first store is made with it");
    return true;
  }
  if (e == StoreError::none) {
    host::FileOwnership file;
    (void)host::describeRegularFile(kPaths.key, file);
    report.ok(check, key + ": root's, mode " + describedMode(file) + ", 32 bytes");
    return true;
  }
  if (e == StoreError::notPermitted && !report.asRoot()) {
    report.skip(check, key);
    return false;
  }
  const StoreError shown = e == StoreError::absent ? StoreError::keyAbsent : e;
  const Remedy remedy = e == StoreError::looseKey
                            ? command("chown root " + key + " && chmod 400 " + key)
                            : advice(
                                  "restore the key kept with the store: a store opens with "
                                  "its own key alone, and the helper never makes it a new one");
  report.fail(check, tools::storeProblem(shown, kPaths), remedy);
  return false;
}

bool checkJournal(Report& report) {
  const char* check = "keychain journal";
  const std::string store = kPaths.keychain;
  host::FileOwnership file;
  if (host::describeRegularFile((store + "-wal").c_str(), file) != -ENOENT) {
    report.fail(check, tools::storeProblem(StoreError::writeAheadLog, kPaths),
                advice("find out what made " + store + "-wal; the store is used once it is gone"));
    return false;
  }
  const int rc = host::describeRegularFile((store + "-journal").c_str(), file);
  if (rc == -ENOENT) {
    report.ok(check, "no journal beside the store");
    return true;
  }
  if (rc != 0 || !keychain::privateToRoot(file)) {
    report.fail(
        check, tools::storeProblem(StoreError::foreignJournal, kPaths),
        advice("find out what made " + store + "-journal; the store is used once it is gone"));
    return false;
  }
  // Whether a write is unfinished is in the journal's first bytes, which are root's alone.
  if (!report.asRoot()) {
    report.skip(check, store + "-journal");
    return false;
  }
  if (keychain::journalOf(kPaths.keychain) == keychain::Journal::unfinished) {
    report.warn(check,
                store +
                    "-journal holds an unfinished write (a helper was killed while it wrote, "
                    "or one is writing now): the next helper rolls it back",
                advice("none needed: the next command that opens the store rolls it back"));
    return true;
  }
  report.ok(check, store + "-journal: root's, mode " + describedMode(file) +
                       ", kept beside the store between writes");
  return true;
}

Remedy openFix(StoreError e) {
  switch (e) {
    case StoreError::badKey:
      return advice("restore the key kept with this store: a store opens with its own key alone");
    case StoreError::notOurs:
      return advice(
          "restore the store from a backup, or move it away so that the next \"keychain\" "
          "makes a new one");
    default:
      return advice("see what quon-keychain dump-keychain says of it");
  }
}

void checkSharedSecret(keychain::Session& session, Report& report) {
  const char* check = "shared secret";
  std::optional<keychain::Item> item;
  const keychain::Status found = keychain::findGenericPassword(session, names::kSharedSecretService,
                                                               names::kSharedSecretAccount, item);
  if (found == keychain::kItemNotFound) {
    return report.warn(check,
                       "no item of service com.apple.net.racoon and account com.apple.ppp.l2tp: "
                       "L2TP has no shared secret",
                       advice("the front-end stores it with \"keychain\""));
  }
  host::Secret data;
  if (found != keychain::kSuccess || !session.store()->data(item->id, data)) {
    return report.fail(check, "the shared-secret item cannot be read, or its data does not open",
                       advice("store the secret again from the front-end (\"keychain\")"));
  }
  report.ok(check,
            "the item of service com.apple.net.racoon and account com.apple.ppp.l2tp is "
            "there, and its data opens");
}

// Read where it lies: the store is neither locked, written nor rolled back.
void checkOpens(Report& report) {
  keychain::Session session = keychain::openKeychainReadOnly(kPaths);
  // A null store is how a failed opening shows; session.error() then picks both the detail and the
  // fix.
  if (session.store() == nullptr) {
    return report.fail("keychain", tools::storeProblem(session.error(), kPaths),
                       openFix(session.error()));
  }
  std::vector<keychain::ItemRecord> items;
  // The count is informative only: when the items cannot be listed it reads "unknown", and the
  // shared secret is still looked up.
  const std::string count =
      session.store()->items(items) ? std::to_string(items.size()) : std::string("unknown");
  report.ok("keychain", "the key opens the store and its layout is ours; items: " + count);
  checkSharedSecret(session, report);
}

}  // namespace

void checkKeychain(Report& report) {
  const Found store = checkStoreFile(report);
  const bool key = checkKey(store, report);
  const bool journal = store == Found::absent || checkJournal(report);
  if (store == Found::usable && key && journal) return checkOpens(report);
  // What the checks before could not look at, the store's content is not looked at either.
  if (store == Found::usable && !report.asRoot()) {
    report.skip("keychain", kPaths.keychain);
    report.skip("shared secret", kPaths.keychain);
  }
}

}  // namespace doctor
