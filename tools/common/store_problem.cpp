#include "store_problem.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "host/fs/file_status.h"
#include "host/fs/files.h"
#include "host/fs/platform_folders.h"
#include "host/fs/untrusted_file.h"
#include "host/proc/accounts.h"
#include "names.h"
#include "text.h"

namespace tools {
namespace {

using keychain::StoreError;

// "root's, mode 0644", or what the file is instead.
std::string ownerAndMode(const std::string& path) {
  // Any failed lookup ends here, a missing file as well as a link or a folder, so the text claims
  // no more than that.
  host::FileOwnership file;
  if (host::describeRegularFile(path.c_str(), file) != 0) return "not a regular file";
  return host::userName(file.owner) + "'s, mode " + octalMode(file.permissions);
}

// The file is looked up under its raw path, but the message and the commands in it carry the
// escaped name. A store of root's with mode 0644 reads "is root's, mode 0644".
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

// What an entry that is there is, where that keeps it from being a folder of root's alone.
std::string entryFault(const std::string& path, const host::FileStatus& st) {
  // The kind is settled before the owner and the mode, since those of a link say nothing about the
  // folder it leads to. The first fault found is the one reported.
  const std::string p = terminalSafe(path);
  if (st.kind == host::FileKind::link) return p + " is a link";
  if (st.kind != host::FileKind::directory) return p + " is not a folder";
  if (st.owner != 0) return p + " is " + host::userName(st.owner) + "'s, not root's";
  // 022 holds the write bits of group and others: 0775 leaves 020 and is a fault, 0755 leaves 0
  // and passes.
  if ((st.mode & 022) != 0) {
    return p + " may be written by its group or others (mode " + octalMode(st.mode) + ")";
  }
  // Reached when the entry is a proper folder of root's by now, though the caller came here
  // because of a fault.
  return p + " changed while it was looked at";
}

// Why `folder` cannot hold the store or its key: what it is, or what keeps it from being made.
std::string folderFault(const std::string& folder) {
  host::FileStatus st;
  const int rc = host::describePath(folder.c_str(), host::Links::describe, st);
  if (rc == 0) return entryFault(folder, st);
  // Results are negated errno values, hence the sign change before strerror. Only a missing folder
  // goes on to the question of why it cannot be made.
  if (rc != -ENOENT) {
    return terminalSafe(folder) + " cannot be examined (" + std::strerror(-rc) + ")";
  }
  const std::optional<std::string> stop = host::whatStopsFolder(folder, names::kPlatformFolders);
  const std::string missing = terminalSafe(folder) + " is missing and cannot be made: ";
  if (!stop) return missing + "it changed while it was looked at";
  // The obstacle is either something that exists, which entryFault can describe, or a path that
  // cannot be described, which is then named as a folder the helper does not make.
  if (host::describePath(stop->c_str(), host::Links::describe, st) == 0) {
    return missing + entryFault(*stop, st);
  }
  return missing + terminalSafe(*stop) + " is not a folder the helper makes";
}

// Only ENOENT counts as missing. A link, a folder or a file that cannot be examined is still
// there, so the callers do not speak of making a store.
bool storeIsThere(const keychain::StorePaths& paths) {
  host::FileOwnership file;
  return host::describeRegularFile(paths.keychain, file) != -ENOENT;
}

// A store in a folder someone else may change is not used; one that is missing is not made.
std::string unsafeFolder(const keychain::StorePaths& paths) {
  const std::string folder = keychain::unusableFolder(paths).value_or("its folder");
  const std::string s = terminalSafe(paths.keychain);
  // The same fault needs two texts: without a store the news is that none was made, with one that
  // it is left unused.
  if (!storeIsThere(paths)) {
    return "cannot make a store at " + s + ": " + folderFault(folder) + "; nothing was made";
  }
  const std::string f = terminalSafe(folder);
  return "the store " + s + " is not used: " + folderFault(folder) +
         ", so someone else could swap the files root reads and writes there (make " + f +
         " a folder of root's that group and others may not write)";
}

// A store on a read-only file system cannot be written; a missing one cannot be made there.
std::string readOnly(const keychain::StorePaths& paths) {
  const std::string s = terminalSafe(paths.keychain);
  if (storeIsThere(paths)) {
    return s + " cannot be written: it lies on a read-only file system (or is immutable)";
  }
  // This wording stays if neither parent reports EROFS any more.
  std::string folder = "a folder of it or its key";
  // The key and the store may lie in different folders, so both parents are asked. If both are
  // read-only, the store's folder is named, as it comes last.
  for (const char* file : {paths.key, paths.keychain}) {
    const std::optional<host::PathParts> parts = host::splitPath(file);
    if (parts && host::checkParentWritable(file) == -EROFS) folder = terminalSafe(parts->dir);
  }
  return "cannot make a store at " + s + ": " + folder +
         " is on a read-only file system; nothing was made";
}

}  // namespace

// Each error has its own case and there is no default, which lets a compiler warn when a new one
// is added. The value none, and any value outside the enumeration, falls through to the last line.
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
    case StoreError::readOnly:
      return readOnly(paths);
    case StoreError::notOurs:
      return s +
             " is not a keychain store of ours (another kind of file, another layout, or "
             "damaged); it is left as it is";
    case StoreError::notRegular:
      return s + " is a link, a folder or another kind of file, not a keychain store";
    case StoreError::looseStore:
      return looseStore(paths.keychain);
    // The journal's path is built from the raw store path for the lookup, while the text uses the
    // escaped one.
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
