#include "store_problem.h"

#include "host/accounts.h"
#include "host/untrusted_file.h"
#include "text.h"

namespace tools {
namespace {

using keychain::StoreError;

// "root's, mode 0644", or what the file is instead.
std::string ownerAndMode(const std::string& path) {
  host::FileOwnership file;
  if (host::describeRegularFile(path.c_str(), file) != 0) return "not a regular file";
  return host::userName(file.owner) + "'s, mode " + octalMode(file.permissions);
}

std::string looseStore(const char* path) {
  const std::string store = terminalSafe(path);
  return store + " is " + ownerAndMode(path) +
         ": a store must be root's and closed to group and others, so it is not used "
         "(chown root " +
         store + "; chmod 600 " + store + ")";
}

std::string looseKey(const char* path) {
  const std::string key = terminalSafe(path);
  return "the key " + key + " is " + ownerAndMode(path) +
         ": a key must be root's and closed to group and others, so it is not used "
         "(chown root " +
         key + "; chmod 400 " + key + ")";
}

std::string unsafeFolder(const keychain::StorePaths& paths) {
  const std::string folder = keychain::unusableFolder(paths).value_or("its folder");
  return "cannot make a store at " + terminalSafe(paths.keychain) + ": " + terminalSafe(folder) +
         " is a link, not root's or writable by group or others, or cannot be made there; "
         "nothing was made";
}

}  // namespace

std::string storeProblem(StoreError error, const keychain::StorePaths& paths) {
  const std::string s = terminalSafe(paths.keychain);
  const std::string k = terminalSafe(paths.key);
  switch (error) {
    case StoreError::none:
      break;
    case StoreError::absent:
      return "no keychain store at " + s;
    case StoreError::notPermitted:
      return "not permitted to read " + s + " or its key " + k + " (run as root)";
    case StoreError::notOurs:
      return s +
             " is not a keychain store of ours (another kind of file, another layout, or "
             "damaged); it is left as it is";
    case StoreError::notRegular:
      return s + " is a link, a folder or another kind of file, not a keychain store";
    case StoreError::looseStore:
      return looseStore(paths.keychain);
    case StoreError::foreignJournal:
      return s + "-journal is not a file of root's alone (" +
             ownerAndMode(std::string(paths.keychain) + "-journal") +
             "): SQLite would roll it back into the store, so the store is not used";
    case StoreError::writeAheadLog:
      return s +
             "-wal is beside the store: SQLite would fold that write-ahead log into it, so "
             "the store is not used";
    case StoreError::unsafeFolder:
      return unsafeFolder(paths);
    case StoreError::keyAbsent:
      return "no key at " + k + " for the store " + s + " (restore the key kept with it)";
    case StoreError::looseKey:
      return looseKey(paths.key);
    case StoreError::keyNotAKey:
      return "the key " + k + " is a link, not a regular file, or not 32 bytes long";
    case StoreError::badKey:
      return "the key " + k + " does not open " + s + ": it is not that store's key";
    case StoreError::busy:
      return s + " stayed busy for 30 seconds (another program holds it); try again";
    case StoreError::failed:
      return s + " could not be used (an I/O error or a full disk)";
  }
  return "unexpected keychain error";
}

}  // namespace tools
