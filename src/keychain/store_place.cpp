#include "keychain/store_place.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "host/fs/atomic_file.h"
#include "host/fs/files.h"
#include "host/fs/platform_folders.h"
#include "host/fs/remove_tree.h"
#include "host/fs/untrusted_file.h"
#include "host/log/log.h"
#include "host/proc/identity.h"
#include "keychain/sealing_key.h"

namespace keychain {
namespace {

constexpr std::size_t kHeaderSize = 100;
constexpr unsigned kStoreFileMode = 0600;

uint32_t bigEndian32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Whether the file is one of our stores, judged from its header alone, before SQLite may
// touch it: a foreign database (or one in WAL mode, whose log SQLite would fold into it) is
// never opened at all.
StoreError checkHeader(const char* path) {
  host::RegularFile file;
  if (const int rc = host::openRegularFile(path, file); rc != 0) {
    return fromOpenRegular(-rc, StoreError::absent, StoreError::notRegular);
  }
  std::array<unsigned char, kHeaderSize> h{};
  if (file.size < kHeaderSize ||
      !host::readExactly(file.fd, reinterpret_cast<char*>(h.data()), h.size())) {
    return StoreError::notOurs;
  }
  static constexpr char kMagic[] = "SQLite format 3";
  const bool ours = std::memcmp(h.data(), kMagic, sizeof kMagic) == 0 && h[18] == 1 && h[19] == 1 &&
                    bigEndian32(&h[68]) == uint32_t(kStoreApplicationId) &&
                    bigEndian32(&h[60]) == uint32_t(kStoreSchemaVersion);
  if (!ours) return StoreError::notOurs;
  return privateToRoot(file.ownership) ? StoreError::none : StoreError::looseStore;
}

// SQLite rolls a journal beside the store back into it, so a journal must be ours as the store
// is; a write-ahead log beside it would be folded in, and makes the store foreign.
StoreError checkCompanions(const char* store) {
  const std::string path(store);
  host::FileOwnership log;
  if (host::describeRegularFile((path + "-wal").c_str(), log) != -ENOENT) {
    return StoreError::writeAheadLog;
  }
  host::FileOwnership journal;
  const int rc = host::describeRegularFile((path + "-journal").c_str(), journal);
  if (rc != 0) return fromOpenRegular(-rc, StoreError::none, StoreError::foreignJournal);
  return privateToRoot(journal) ? StoreError::none : StoreError::foreignJournal;
}

// What an existing store needs beside it: no foreign companion, and its key, which it is only
// ever opened with, never given a new one.
StoreError checkExisting(const StorePaths& paths, host::Secret& key) {
  if (const StoreError e = checkCompanions(paths.keychain); e != StoreError::none) return e;
  const StoreError e = readKey(paths.key, key);
  return e == StoreError::absent ? StoreError::keyAbsent : e;
}

// Whether new files may be made in the folder that is to hold `path`, where that folder is
// there already: a read-only file system says no before anything is made. A missing folder is
// made later, under parents unusableFolder() found safe.
StoreError checkCreatable(const char* path) {
  const int rc = host::checkParentWritable(path);
  return rc == 0 || rc == -ENOENT ? StoreError::none : fromErrno(-rc, StoreError::failed);
}

// The folders of the store and of its key.
std::vector<std::string> foldersOf(const StorePaths& paths) {
  std::vector<std::string> folders;
  for (const char* file : {paths.keychain, paths.key}) {
    if (const std::optional<host::PathParts> parts = host::splitPath(file)) {
      folders.push_back(parts->dir);
    }
  }
  return folders;
}

// The folders of the store and its key, made when missing.
StoreError makeFolders(const StorePaths& paths) {
  const int rc = host::makeFolders(foldersOf(paths), names::kPlatformFolders);
  return rc == 0 ? StoreError::none : fromErrno(-rc, StoreError::failed);
}

// The new store is put in place whole, so that the store's path never shows a half-made
// database.
StoreError placeStore(const StorePaths& paths, const host::Secret& key, EmptyStore empty) {
  const std::optional<std::string> bytes = empty(key);
  if (!bytes) return StoreError::failed;
  // Losing the race to another creator is fine: its store is used.
  if (!host::placeNewFile(paths.keychain, *bytes, {host::rootUid(), 0, kStoreFileMode}) &&
      !host::exists(paths.keychain)) {
    return StoreError::failed;
  }
  return StoreError::none;
}

// The first store, made only for a key that is sound or missing, and only where both files
// can go: a store that cannot be made leaves no key behind.
StoreError createStore(const StorePaths& paths, EmptyStore empty) {
  if (const StoreError e = checkNewStore(paths); e != StoreError::none) return e;
  if (const StoreError e = makeFolders(paths); e != StoreError::none) return e;
  host::Secret key;
  KeyFile keyFile = KeyFile::found;
  if (const StoreError e = loadOrMakeKey(paths.key, key, keyFile); e != StoreError::none) {
    return e;
  }
  const StoreError e = placeStore(paths, key, empty);
  // A full disk, say; no store is there (placeStore looked). Only a helper that took this key
  // and places its store between that look and this removal is left without the key.
  if (e != StoreError::none && keyFile == KeyFile::made) host::removeTree(paths.key);
  return e;
}

}  // namespace

std::optional<std::string> unusableFolder(const StorePaths& paths) {
  if (!host::splitPath(paths.keychain) || !host::splitPath(paths.key)) return paths.keychain;
  for (const std::string& folder : foldersOf(paths)) {
    const bool usable = host::isDirectory(folder.c_str())
                            ? host::isTrustedDirectory(folder.c_str())
                            : host::checkFolderCanBeMade(folder, names::kPlatformFolders) == 0;
    if (!usable) return folder;
  }
  return std::nullopt;
}

StoreError checkNewStore(const StorePaths& paths) {
  host::Secret key;
  const StoreError k = readKey(paths.key, key);
  if (k != StoreError::none && k != StoreError::absent) return k;
  if (unusableFolder(paths)) return StoreError::unsafeFolder;
  if (const StoreError e = checkCreatable(paths.keychain); e != StoreError::none) return e;
  return k == StoreError::absent ? checkCreatable(paths.key) : StoreError::none;
}

Journal journalOf(const char* store) {
  host::RegularFile file;
  if (host::openRegularFile((std::string(store) + "-journal").c_str(), file) != 0) {
    return Journal::none;
  }
  // SQLite's own test: a journal whose first byte is not zero is rolled back by the next
  // connection, unless a writer holds the store meanwhile.
  char first = 0;
  return host::readExactly(file.fd, &first, 1) && first != 0 ? Journal::unfinished : Journal::idle;
}

StoreError admitWriter(const StorePaths& paths, Create create, EmptyStore empty,
                       host::Secret& key) {
  StoreError e = checkHeader(paths.keychain);
  if (e == StoreError::absent && create == Create::ifAbsent) {
    e = createStore(paths, empty);
    if (e == StoreError::none) e = checkHeader(paths.keychain);
  }
  // Whoever else may change the store's folder or the key's could swap either file, or put a
  // link where SQLite writes the journal.
  if (e == StoreError::none && unusableFolder(paths)) e = StoreError::unsafeFolder;
  return e == StoreError::none ? checkExisting(paths, key) : e;
}

StoreError admitReader(const StorePaths& paths, host::Secret& key) {
  const StoreError e = checkHeader(paths.keychain);
  return e == StoreError::none ? checkExisting(paths, key) : e;
}

namespace {

struct Refusal {
  StoreError error;
  bool aboutKey;  // else about the store
  const char* reason;
};

constexpr Refusal kRefusals[] = {
    {StoreError::notPermitted, false, "store or key may not be read or written by the helper"},
    {StoreError::readOnly, false, "store, or the folder for a new one, cannot be written"},
    {StoreError::notOurs, false, "not a keychain store of ours"},
    {StoreError::notRegular, false, "a link, a folder or another kind of file, not a store"},
    {StoreError::looseStore, false, "store not root's, or readable or writable by group or others"},
    {StoreError::foreignJournal, false, "its journal is not a file of root's alone"},
    {StoreError::writeAheadLog, false, "a write-ahead log lies beside the store"},
    {StoreError::keyAbsent, true, "no key for the existing store"},
    {StoreError::looseKey, true, "key not root's, or readable or writable by group or others"},
    {StoreError::keyNotAKey, true, "key is a link, not a regular file, or not of a key's size"},
    {StoreError::badKey, true, "key does not open the store"},
    {StoreError::busy, false, "store stayed busy: other writers held it too long"},
    {StoreError::failed, false, "store could not be used (an I/O error or a full disk)"},
};

}  // namespace

void logStoreError(const StorePaths& paths, StoreError error) {
  if (error == StoreError::unsafeFolder) {
    const std::optional<std::string> folder = unusableFolder(paths);
    host::logRefusal(folder.value_or(paths.keychain),
                     "folder of the store or key not root's alone, or cannot be made");
    return;
  }
  for (const Refusal& r : kRefusals) {
    if (r.error == error) host::logRefusal(r.aboutKey ? paths.key : paths.keychain, r.reason);
  }
}

}  // namespace keychain
