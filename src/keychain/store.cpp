#include "keychain/store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "host/atomic_file.h"
#include "host/fd.h"
#include "host/files.h"
#include "host/identity.h"
#include "keychain/sqlite_library.h"

namespace keychain {
namespace {

constexpr int32_t kApplicationId = 0x51756f6e;  // "Quon"
constexpr int32_t kSchemaVersion = 1;
constexpr std::size_t kHeaderSize = 100;
// Long enough for dozens of helpers started at once to take their turns.
constexpr int kBusyTimeoutMs = 30'000;
constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::string_view kKeyCheck = "key check";

// items.id orders the items by creation; an ACL's application list is present when
// `restricted` is 1, its entries (possibly none) in acl_applications. The index serves the
// search by class and service (in creation order, as its entries end with the id), so that a
// search never reads all items.
struct SchemaObject {
  const char* type;
  const char* name;
  const char* sql;  // null for the indexes SQLite makes for primary keys itself
};
// Stores made before this index existed are ours too; they get it with their next write.
constexpr const char* kServiceIndex = "CREATE INDEX items_by_service ON items(class, service)";
// Ordered by name, as the listing below is.
constexpr SchemaObject kSchema[] = {
    {"table", "acl_applications",
     "CREATE TABLE acl_applications(item INTEGER NOT NULL, acl INTEGER NOT NULL,"
     " position INTEGER NOT NULL, path BLOB NOT NULL, PRIMARY KEY(item, acl, position))"},
    {"table", "acls",
     "CREATE TABLE acls(item INTEGER NOT NULL, position INTEGER NOT NULL,"
     " description BLOB NOT NULL, prompt_selector BLOB NOT NULL, restricted INTEGER NOT NULL,"
     " PRIMARY KEY(item, position))"},
    {"table", "items",
     "CREATE TABLE items(id INTEGER PRIMARY KEY, class INTEGER NOT NULL, label BLOB NOT NULL,"
     " account BLOB NOT NULL, service BLOB NOT NULL, data BLOB NOT NULL,"
     " access_writes INTEGER NOT NULL DEFAULT 0)"},
    {"index", "items_by_service", kServiceIndex},
    {"table", "meta", "CREATE TABLE meta(name TEXT PRIMARY KEY, value BLOB NOT NULL)"},
    {"index", "sqlite_autoindex_acl_applications_1", nullptr},
    {"index", "sqlite_autoindex_acls_1", nullptr},
    {"index", "sqlite_autoindex_meta_1", nullptr},
};
constexpr const char* kSchemaListing =
    "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master ORDER BY name";

// What kSchemaListing shows for the schema, with or without the service index.
std::string schemaText(bool withServiceIndex) {
  std::string out;
  for (const SchemaObject& o : kSchema) {
    if (!withServiceIndex && o.sql == kServiceIndex) continue;
    out.append(o.type).append(" ").append(o.name).append(" ").append(o.sql ? o.sql : "");
    out.append("\n");
  }
  return out;
}

// Only reached once Store::open() found the library loaded.
const Sqlite& sq() { return *sqlite(); }

struct CloseConnection {
  void operator()(sqlite3* db) const { (void)sq().sqlite3_close(db); }
};
struct Finalize {
  void operator()(sqlite3_stmt* stmt) const { (void)sq().sqlite3_finalize(stmt); }
};
struct FreeImage {
  void operator()(unsigned char* image) const { sq().sqlite3_free(image); }
};
using Db = std::unique_ptr<sqlite3, CloseConnection>;
using Stmt = std::unique_ptr<sqlite3_stmt, Finalize>;
using Image = std::unique_ptr<unsigned char, FreeImage>;

// One prepared statement; a failed prepare or bind makes every later step fail.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    ok_ = sq().sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) == SQLITE_OK;
    stmt_.reset(raw);
    ok_ = ok_ && stmt_ != nullptr;
  }
  Statement& bind(int i, std::string_view bytes) {
    // A null pointer would bind SQL NULL, not an empty blob.
    ok_ =
        ok_ && (bytes.empty() ? sq().sqlite3_bind_zeroblob(stmt_.get(), i, 0)
                              : sq().sqlite3_bind_blob64(stmt_.get(), i, bytes.data(), bytes.size(),
                                                         SQLITE_STATIC)) == SQLITE_OK;
    return *this;
  }
  Statement& bind(int i, int64_t value) {
    ok_ = ok_ && sq().sqlite3_bind_int64(stmt_.get(), i, value) == SQLITE_OK;
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return ok_ ? sq().sqlite3_step(stmt_.get()) : SQLITE_ERROR; }
  bool run() { return step() == SQLITE_DONE; }
  std::string_view blob(int col) const {
    const void* p = sq().sqlite3_column_blob(stmt_.get(), col);
    const int n = sq().sqlite3_column_bytes(stmt_.get(), col);
    return p == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(p), n);
  }
  int64_t integer(int col) const { return sq().sqlite3_column_int64(stmt_.get(), col); }

 private:
  Stmt stmt_;
  bool ok_ = false;
};

bool execSql(sqlite3* db, const char* sql) {
  return sq().sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Every change of one Store call happens whole or not at all inside the open transaction.
class Savepoint {
 public:
  explicit Savepoint(sqlite3* db) : db_(db), open_(execSql(db, "SAVEPOINT op")) {}
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint() {
    if (open_) (void)(execSql(db_, "ROLLBACK TO op") && execSql(db_, "RELEASE op"));
  }
  [[nodiscard]] bool ok() const { return open_; }
  [[nodiscard]] bool release() {
    if (!open_) return false;
    open_ = false;
    return execSql(db_, "RELEASE op");
  }

 private:
  sqlite3* db_;
  bool open_;
};

StoreError fromErrno(int error, StoreError missing) {
  switch (error) {
    case ENOENT:
      return missing;
    case EACCES:
    case EPERM:
      return StoreError::notPermitted;
    default:
      return StoreError::failed;
  }
}

StoreError fromSqlite(int rc) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return StoreError::busy;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
      return StoreError::notOurs;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return StoreError::notPermitted;
    default:
      return StoreError::failed;
  }
}

// Opens a regular file without following a link and without blocking on a FIFO.
StoreError openRegular(const char* path, StoreError missing, host::Fd& out, off_t& size) {
  host::Fd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return errno == ELOOP ? StoreError::notOurs : fromErrno(errno, missing);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return StoreError::failed;
  if (!S_ISREG(st.st_mode)) return StoreError::notOurs;
  size = st.st_size;
  out = std::move(fd);
  return StoreError::none;
}

bool readExactly(int fd, char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

uint32_t bigEndian32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Whether the file is one of our stores, judged from its header alone, before SQLite may
// touch it: a foreign database (or one in WAL mode, whose log SQLite would fold into it) is
// never opened at all.
StoreError checkHeader(const char* path) {
  host::Fd fd;
  off_t size = 0;
  if (const StoreError e = openRegular(path, StoreError::absent, fd, size); e != StoreError::none) {
    return e;
  }
  std::array<unsigned char, kHeaderSize> h{};
  if (size < off_t{kHeaderSize} ||
      !readExactly(fd.get(), reinterpret_cast<char*>(h.data()), h.size())) {
    return StoreError::notOurs;
  }
  static constexpr char kMagic[] = "SQLite format 3";
  const bool ours = std::memcmp(h.data(), kMagic, sizeof kMagic) == 0 && h[18] == 1 && h[19] == 1 &&
                    bigEndian32(&h[68]) == uint32_t(kApplicationId) &&
                    bigEndian32(&h[60]) == uint32_t(kSchemaVersion);
  return ours ? StoreError::none : StoreError::notOurs;
}

// The key; `absent` when there is no key file.
StoreError readKey(const char* path, host::Secret& out) {
  host::Fd fd;
  off_t size = 0;
  StoreError e = openRegular(path, StoreError::absent, fd, size);
  if (e == StoreError::notOurs) e = StoreError::badKey;
  if (e != StoreError::none) return e;
  if (size != off_t{kKeySize}) return StoreError::badKey;
  std::array<char, kKeySize + 1> bytes{};
  // One byte more than a key must not be there: the file may have grown since fstat.
  const bool ok = readExactly(fd.get(), bytes.data(), kKeySize) &&
                  ::read(fd.get(), bytes.data() + kKeySize, 1) == 0;
  if (ok) out = host::Secret(std::string_view(bytes.data(), kKeySize));
  host::wipeBytes(bytes.data(), bytes.size());
  return ok ? StoreError::none : StoreError::badKey;
}

StoreError checkWritable(const char* path) {
  const std::optional<host::PathParts> parts = host::splitPath(path);
  if (!parts) return StoreError::failed;
  if (::faccessat(AT_FDCWD, parts->dir.c_str(), W_OK, AT_EACCESS) == 0) return StoreError::none;
  return fromErrno(errno, StoreError::failed);
}

// Writes a whole new file (root, `mode`) only where nothing is yet: when several processes
// race, the first one's file stays and the others' are thrown away.
bool placeNewFile(const char* path, std::string_view bytes, mode_t mode) {
  const std::optional<host::PathParts> parts = host::splitPath(path);
  if (!parts) return false;
  host::AtomicFile file(host::openDirectory(parts->dir.c_str()), parts->name);
  return file.write(bytes) && file.finish(host::rootUid(), 0, mode) &&
         file.commit(host::Replace::no);
}

// The key, made first when there is none: 32 random bytes, root, 0400.
StoreError loadOrMakeKey(const char* path, host::Secret& out) {
  if (const StoreError e = readKey(path, out); e != StoreError::absent) return e;
  if (const StoreError e = checkWritable(path); e != StoreError::none) return e;
  std::array<unsigned char, kKeySize> key{};
  crypto_aead_xchacha20poly1305_ietf_keygen(key.data());
  (void)placeNewFile(path, std::string_view(reinterpret_cast<char*>(key.data()), key.size()), 0400);
  host::wipeBytes(key.data(), key.size());
  const StoreError e = readKey(path, out);
  return e == StoreError::absent ? StoreError::failed : e;
}

std::string seal(const host::Secret& key, std::string_view plain, std::string_view context) {
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(nonce, kNonceSize);
  unsigned long long sealedSize = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      nonce + kNonceSize, &sealedSize, reinterpret_cast<const unsigned char*>(plain.data()),
      plain.size(), reinterpret_cast<const unsigned char*>(context.data()), context.size(), nullptr,
      nonce, reinterpret_cast<const unsigned char*>(key.view().data()));
  return out;
}

bool unseal(const host::Secret& key, std::string_view sealed, std::string_view context,
            host::Secret& out) {
  if (sealed.size() < kNonceSize + kTagSize) return false;
  const std::size_t size = sealed.size() - kNonceSize - kTagSize;
  auto plain = std::make_unique_for_overwrite<unsigned char[]>(size + 1);
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  unsigned long long plainSize = 0;
  const bool ok =
      crypto_aead_xchacha20poly1305_ietf_decrypt(
          plain.get(), &plainSize, nullptr, nonce + kNonceSize, sealed.size() - kNonceSize,
          reinterpret_cast<const unsigned char*>(context.data()), context.size(), nonce,
          reinterpret_cast<const unsigned char*>(key.view().data())) == 0;
  if (ok) out = host::Secret(std::string_view(reinterpret_cast<char*>(plain.get()), size));
  host::wipeBytes(plain.get(), size + 1);
  return ok;
}

// Item data is sealed to its item, so sealed data moved to another row does not open.
std::string itemContext(int64_t id) { return "item " + std::to_string(id); }

std::optional<std::string> schemaListing(sqlite3* db) {
  Statement listing(db, kSchemaListing);
  std::string out;
  int rc;
  while ((rc = listing.step()) == SQLITE_ROW) out.append(listing.blob(0)).append("\n");
  if (rc != SQLITE_DONE) return std::nullopt;
  return out;
}

bool createSchema(sqlite3* db) {
  for (const SchemaObject& o : kSchema) {
    if (o.sql != nullptr && !execSql(db, o.sql)) return false;
  }
  return true;
}

// A new, empty store built in memory and put in place whole, so that the store's path never
// shows a half-made database.
StoreError createStore(const StorePaths& paths) {
  host::Secret key;
  if (const StoreError e = loadOrMakeKey(paths.key, key); e != StoreError::none) return e;
  if (const StoreError e = checkWritable(paths.keychain); e != StoreError::none) return e;
  sqlite3* raw = nullptr;
  const int rc = sq().sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
  const Db db(raw);
  const std::string pragmas = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                              "; PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
  if (rc != SQLITE_OK || !execSql(db.get(), pragmas.c_str()) || !createSchema(db.get())) {
    return StoreError::failed;
  }
  const std::string check = seal(key, "", kKeyCheck);
  if (!Statement(db.get(), "INSERT INTO meta(name, value) VALUES('key check', ?)")
           .bind(1, check)
           .run()) {
    return StoreError::failed;
  }
  sqlite3_int64 size = 0;
  const Image image(sq().sqlite3_serialize(db.get(), "main", &size, 0));
  if (!image) return StoreError::failed;
  const std::string_view bytes(reinterpret_cast<const char*>(image.get()),
                               static_cast<std::size_t>(size));
  // Losing the race to another creator is fine: its store is used.
  if (!placeNewFile(paths.keychain, bytes, 0600) && !host::exists(paths.keychain)) {
    return StoreError::failed;
  }
  return StoreError::none;
}

}  // namespace

void Store::CloseDb::operator()(sqlite3* db) const { (void)sq().sqlite3_close_v2(db); }

Store::Store(sqlite3* db, host::Secret key) : db_(db), key_(std::move(key)) {}

// Closing the connection rolls back a transaction that was not committed.
Store::~Store() = default;

StoreError Store::open(const StorePaths& paths, Create create, std::unique_ptr<Store>& out) {
  if (sodium_init() < 0 || sqlite() == nullptr) return StoreError::failed;
  StoreError e = checkHeader(paths.keychain);
  if (e == StoreError::absent && create == Create::ifAbsent) {
    e = createStore(paths);
    if (e == StoreError::none) e = checkHeader(paths.keychain);
  }
  if (e != StoreError::none) return e;
  // An existing store is only ever opened with its own key, never given a new one.
  host::Secret key;
  if ((e = readKey(paths.key, key)) == StoreError::absent) e = StoreError::badKey;
  if (e != StoreError::none) return e;
  sqlite3* raw = nullptr;
  const int rc = sq().sqlite3_open_v2(paths.keychain, &raw,
                                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  std::unique_ptr<Store> store(new Store(raw, std::move(key)));
  if (rc != SQLITE_OK) return fromSqlite(rc);
  if ((e = store->begin()) != StoreError::none) return e;
  out = std::move(store);
  return StoreError::none;
}

StoreError Store::begin() {
  sqlite3* db = db_.get();
  (void)sq().sqlite3_busy_timeout(db, kBusyTimeoutMs);
  (void)sq().sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  // Freed pages are zeroed, and nothing goes to temporary files another user could name.
  if (!exec(
          "PRAGMA secure_delete = ON; PRAGMA temp_store = MEMORY; PRAGMA trusted_schema = OFF;")) {
    return StoreError::failed;
  }
  const int rc = sq().sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fromSqlite(sq().sqlite3_extended_errcode(db));
  return verify();
}

StoreError Store::verify() {
  Statement ids(db_.get(), "SELECT * FROM pragma_application_id, pragma_user_version");
  if (ids.step() != SQLITE_ROW) return fromSqlite(sq().sqlite3_extended_errcode(db_.get()));
  if (ids.integer(0) != kApplicationId || ids.integer(1) != kSchemaVersion) {
    return StoreError::notOurs;
  }
  const std::optional<std::string> schema = schemaListing(db_.get());
  if (!schema) return fromSqlite(sq().sqlite3_extended_errcode(db_.get()));
  if (*schema != schemaText(true)) {
    if (*schema != schemaText(false)) return StoreError::notOurs;
    // Part of this transaction: kept only when the command commits.
    if (!exec(kServiceIndex)) return fromSqlite(sq().sqlite3_extended_errcode(db_.get()));
  }
  Statement check(db_.get(), "SELECT value FROM meta WHERE name = 'key check'");
  const int rc = check.step();
  if (rc == SQLITE_DONE) return StoreError::notOurs;
  if (rc != SQLITE_ROW) return fromSqlite(sq().sqlite3_extended_errcode(db_.get()));
  host::Secret empty;
  return unseal(key_, check.blob(0), kKeyCheck, empty) ? StoreError::none : StoreError::badKey;
}

bool Store::exec(const char* sql) { return execSql(db_.get(), sql); }

bool Store::commit() {
  if (finished_) return false;
  finished_ = exec("COMMIT");
  return finished_;
}

bool Store::findFirst(uint32_t itemClass, std::string_view service, std::string_view account,
                      std::optional<int64_t>& id) {
  Statement find(db_.get(),
                 "SELECT id FROM items WHERE class = ?1 AND service = ?2"
                 " AND (?3 = x'' OR account = ?3) ORDER BY id LIMIT 1");
  const int rc = find.bind(1, int64_t{itemClass}).bind(2, service).bind(3, account).step();
  if (rc == SQLITE_ROW) id = find.integer(0);
  if (rc == SQLITE_DONE) id.reset();
  return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

bool Store::contains(int64_t id) {
  Statement find(db_.get(), "SELECT 1 FROM items WHERE id = ?");
  return find.bind(1, id).step() == SQLITE_ROW;
}

bool Store::items(std::vector<ItemRecord>& out) {
  Statement list(db_.get(),
                 "SELECT id, class, label, account, service, access_writes FROM items ORDER BY id");
  std::vector<ItemRecord> items;
  int rc;
  while ((rc = list.step()) == SQLITE_ROW) {
    items.push_back({list.integer(0),
                     {static_cast<uint32_t>(list.integer(1)), std::string(list.blob(2)),
                      std::string(list.blob(3)), std::string(list.blob(4))},
                     list.integer(5)});
  }
  if (rc != SQLITE_DONE) return false;
  out = std::move(items);
  return true;
}

bool Store::acls(int64_t id, std::vector<AclRecord>& out) {
  Statement list(db_.get(),
                 "SELECT position, description, prompt_selector, restricted FROM acls"
                 " WHERE item = ? ORDER BY position");
  Statement apps(db_.get(),
                 "SELECT acl, path FROM acl_applications WHERE item = ? ORDER BY acl, position");
  std::vector<AclRecord> acls;
  std::vector<int64_t> positions;
  int rc;
  list.bind(1, id);
  while ((rc = list.step()) == SQLITE_ROW) {
    positions.push_back(list.integer(0));
    acls.push_back({std::nullopt, std::string(list.blob(1)), std::string(list.blob(2))});
    if (list.integer(3) != 0) acls.back().applications.emplace();
  }
  if (rc != SQLITE_DONE) return false;
  apps.bind(1, id);
  while ((rc = apps.step()) == SQLITE_ROW) {
    for (std::size_t i = 0; i < acls.size(); ++i) {
      if (positions[i] == apps.integer(0) && acls[i].applications) {
        acls[i].applications->emplace_back(apps.blob(1));
      }
    }
  }
  if (rc != SQLITE_DONE) return false;
  out = std::move(acls);
  return true;
}

bool Store::data(int64_t id, host::Secret& out) {
  Statement read(db_.get(), "SELECT data FROM items WHERE id = ?");
  return read.bind(1, id).step() == SQLITE_ROW && unseal(key_, read.blob(0), itemContext(id), out);
}

bool Store::writeAcls(int64_t id, const std::vector<AclRecord>& acls) {
  if (!Statement(db_.get(), "DELETE FROM acls WHERE item = ?").bind(1, id).run() ||
      !Statement(db_.get(), "DELETE FROM acl_applications WHERE item = ?").bind(1, id).run()) {
    return false;
  }
  for (std::size_t i = 0; i < acls.size(); ++i) {
    const AclRecord& acl = acls[i];
    const auto position = static_cast<int64_t>(i);
    if (!Statement(db_.get(), "INSERT INTO acls VALUES(?, ?, ?, ?, ?)")
             .bind(1, id)
             .bind(2, position)
             .bind(3, acl.description)
             .bind(4, acl.promptSelector)
             .bind(5, int64_t{acl.applications.has_value()})
             .run()) {
      return false;
    }
    if (!acl.applications) continue;
    for (std::size_t k = 0; k < acl.applications->size(); ++k) {
      if (!Statement(db_.get(), "INSERT INTO acl_applications VALUES(?, ?, ?, ?)")
               .bind(1, id)
               .bind(2, position)
               .bind(3, static_cast<int64_t>(k))
               .bind(4, (*acl.applications)[k])
               .run()) {
        return false;
      }
    }
  }
  return true;
}

bool Store::create(const ItemAttributes& attributes, std::string_view data,
                   const std::vector<AclRecord>& acls, int64_t& id) {
  Savepoint op(db_.get());
  Statement insert(
      db_.get(), "INSERT INTO items(class, label, account, service, data) VALUES(?, ?, ?, ?, x'')");
  if (!op.ok() || !insert.bind(1, int64_t{attributes.itemClass})
                       .bind(2, attributes.label)
                       .bind(3, attributes.account)
                       .bind(4, attributes.service)
                       .run()) {
    return false;
  }
  const int64_t newId = sq().sqlite3_last_insert_rowid(db_.get());
  const std::string sealed = seal(key_, data, itemContext(newId));
  if (!Statement(db_.get(), "UPDATE items SET data = ? WHERE id = ?")
           .bind(1, sealed)
           .bind(2, newId)
           .run() ||
      !writeAcls(newId, acls) || !op.release()) {
    return false;
  }
  id = newId;
  return true;
}

bool Store::setAcls(int64_t id, const std::vector<AclRecord>& acls) {
  Savepoint op(db_.get());
  return op.ok() && contains(id) && writeAcls(id, acls) &&
         Statement(db_.get(), "UPDATE items SET access_writes = access_writes + 1 WHERE id = ?")
             .bind(1, id)
             .run() &&
         op.release();
}

bool Store::setData(int64_t id, std::string_view data) {
  const std::string sealed = seal(key_, data, itemContext(id));
  Statement update(db_.get(), "UPDATE items SET data = ? WHERE id = ?");
  return contains(id) && update.bind(1, sealed).bind(2, id).run();
}

bool Store::remove(int64_t id) {
  Savepoint op(db_.get());
  return op.ok() && contains(id) &&
         Statement(db_.get(), "DELETE FROM acl_applications WHERE item = ?").bind(1, id).run() &&
         Statement(db_.get(), "DELETE FROM acls WHERE item = ?").bind(1, id).run() &&
         Statement(db_.get(), "DELETE FROM items WHERE id = ?").bind(1, id).run() && op.release();
}

}  // namespace keychain
