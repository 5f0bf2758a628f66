// quon-bench-durable-floor: the least a strictly durable change of one SQLite row costs, the
// floor "keychain" and "delvpnkey" are measured against. It opens a database of one row,
// replaces that row's blob in one transaction with a rollback journal and full syncs, commits,
// and syncs the folder, so that the removal of the journal (the commit) survives a power cut.
//
//   quon-bench-durable-floor DATABASE    the database quon-bench-prepare floor made
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <sqlite3.h>

namespace {

// As long as the sealed "bench secret" the helper writes: nonce, 12 bytes and the tag.
constexpr const char* kUpdate =
    "PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL;"
    " BEGIN IMMEDIATE; UPDATE secret SET data = randomblob(52); COMMIT";

bool syncFolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] != '/') {
    (void)std::fputs("usage: quon-bench-durable-floor /ABSOLUTE/DATABASE\n", stderr);
    return 2;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, kUpdate, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) (void)std::fprintf(stderr, "%s: %s\n", argv[1], sqlite3_errmsg(db));
  (void)sqlite3_close(db);
  if (rc != SQLITE_OK) return 1;
  return syncFolderOf(argv[1]) ? 0 : 1;
}
