#include "keychain/store.h"

#include <sodium.h>

#include "keychain/sealing_key.h"
#include "keychain/sqlite_handles.h"

namespace keychain {
namespace {

// Long enough for dozens of helpers started at once to take their turns.
constexpr int kBusyTimeoutMs = 30'000;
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
// Tables, then indexes, each by name, as kVerify lists them; the index after its table.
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
    {"table", "meta", "CREATE TABLE meta(name TEXT PRIMARY KEY, value BLOB NOT NULL)"},
    {"index", "items_by_service", kServiceIndex},
    {"index", "sqlite_autoindex_acl_applications_1", nullptr},
    {"index", "sqlite_autoindex_acls_1", nullptr},
    {"index", "sqlite_autoindex_meta_1", nullptr},
};

// Set on every connection, then the write transaction begins. Freed pages are zeroed, nothing
// goes to temporary files another user could name, and the journal stays beside the store:
// its commit is then a synced write of the journal's header, durable when it returns, where a
// removed journal would still need its folder synced, and cost more.
constexpr const char* kBegin =
    "PRAGMA secure_delete = ON; PRAGMA temp_store = MEMORY; PRAGMA journal_mode = PERSIST;"
    " PRAGMA synchronous = FULL; BEGIN IMMEDIATE";
// A reader's connection: nothing it runs can write, whatever the statement.
constexpr const char* kBeginReading = "PRAGMA query_only = ON; PRAGMA temp_store = MEMORY; BEGIN";

// Whether the open database is ours, in one statement: a first row (0 in the first column)
// with the application id, the schema version, the sealed key check and whether there is one;
// then a row (1) for each schema object. A database without our meta table fails to prepare.
constexpr const char* kVerify =
    "SELECT 0, application_id, user_version, (SELECT value FROM meta WHERE name = 'key check'),"
    " (SELECT count(*) FROM meta WHERE name = 'key check')"
    " FROM pragma_application_id, pragma_user_version"
    " UNION ALL SELECT 1, type, name, sql, NULL FROM sqlite_master ORDER BY 1, 2 DESC, 3";

// An item with its ACLs in order, one row each, or one row with no ACL; kFindFirst finds the
// item in the same statement, so that a search also reads what an update of its access needs.
constexpr const char* kItemAcls =
    "SELECT i.id, a.position, a.description, a.prompt_selector, a.restricted FROM items AS i"
    " LEFT JOIN acls AS a ON a.item = i.id WHERE i.id = ?1 ORDER BY a.position";
constexpr const char* kFindFirst =
    "SELECT i.id, a.position, a.description, a.prompt_selector, a.restricted"
    " FROM (SELECT id FROM items WHERE class = ?1 AND service = ?2"
    " AND (?3 = x'' OR account = ?3) ORDER BY id LIMIT 1) AS i"
    " LEFT JOIN acls AS a ON a.item = i.id ORDER BY a.position";

enum class ServiceIndex { absent, present };

// What kVerify lists for the schema, with or without the service index.
std::string schemaText(ServiceIndex serviceIndex) {
  std::string out;
  for (const SchemaObject& o : kSchema) {
    if (serviceIndex == ServiceIndex::absent && o.sql == kServiceIndex) continue;
    out.append(o.type).append(" ").append(o.name).append(" ").append(o.sql ? o.sql : "");
    out.append("\n");
  }
  return out;
}

// A path as the path of an SQLite URI: every byte but the unreserved ones and "/" encoded.
std::string uriPath(std::string_view path) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += {'%', kDigits[c >> 4], kDigits[c & 15]};
    }
  }
  return out;
}

// Item data is sealed to its item, so sealed data moved to another row does not open.
std::string itemContext(int64_t id) { return "item " + std::to_string(id); }

// A statement that cannot run on a database of ours: a missing table says it is someone else's.
StoreError refusalOf(sqlite3* db) {
  const int rc = sq().sqlite3_extended_errcode(db);
  return rc == SQLITE_ERROR ? StoreError::notOurs : fromSqlite(rc);
}

bool createSchema(sqlite3* db) {
  for (const SchemaObject& o : kSchema) {
    if (o.sql != nullptr && !execSql(db, o.sql)) return false;
  }
  return true;
}

// A new store that holds nothing, sealed under `key`, built in memory so that it can be put in
// place whole.
std::optional<std::string> emptyStore(const host::Secret& key) {
  sqlite3* raw = nullptr;
  const int rc = sq().sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
  const Db db(raw);
  const std::string pragmas = "PRAGMA application_id = " + std::to_string(kStoreApplicationId) +
                              "; PRAGMA user_version = " + std::to_string(kStoreSchemaVersion) +
                              ";";
  if (rc != SQLITE_OK || !execSql(db.get(), pragmas.c_str()) || !createSchema(db.get())) {
    return std::nullopt;
  }
  const std::string check = seal(key, "", kKeyCheck);
  if (!Statement(db.get(), "INSERT INTO meta(name, value) VALUES('key check', ?)")
           .bind(1, check)
           .run()) {
    return std::nullopt;
  }
  sqlite3_int64 size = 0;
  const Image image(sq().sqlite3_serialize(db.get(), "main", &size, 0));
  if (!image) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(image.get()), static_cast<std::size_t>(size));
}

}  // namespace

void Store::CloseDb::operator()(sqlite3* db) const { (void)sq().sqlite3_close_v2(db); }

Store::Store(sqlite3* db, host::Secret key, Access access)
    : db_(db), key_(std::move(key)), access_(access) {}

// Closing the connection rolls back a transaction that was not committed.
Store::~Store() = default;

StoreError Store::open(const StorePaths& paths, Create create, std::unique_ptr<Store>& out) {
  // Both before admitWriter, which may make the first store's key and its image.
  if (sodium_init() < 0 || sqlite() == nullptr) return StoreError::failed;
  host::Secret key;
  StoreError e = admitWriter(paths, create, emptyStore, key);
  if (e != StoreError::none) return e;
  sqlite3* raw = nullptr;
  const int rc = sq().sqlite3_open_v2(paths.keychain, &raw,
                                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  std::unique_ptr<Store> store(new Store(raw, std::move(key), Access::readWrite));
  if (rc != SQLITE_OK) return fromSqlite(rc);
  if ((e = store->begin()) != StoreError::none) return e;
  out = std::move(store);
  return StoreError::none;
}

StoreError Store::openReadOnly(const StorePaths& paths, std::unique_ptr<Store>& out) {
  if (sodium_init() < 0 || sqlite() == nullptr) return StoreError::failed;
  host::Secret key;
  StoreError e = admitReader(paths, key);
  if (e != StoreError::none) return e;
  // Immutable: SQLite neither locks the file nor looks at its journal, so an unfinished write
  // in the journal is never rolled back into the store, and no journal is ever made.
  const std::string uri = "file:" + uriPath(paths.keychain) + "?immutable=1";
  sqlite3* raw = nullptr;
  const int rc = sq().sqlite3_open_v2(
      uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr);
  std::unique_ptr<Store> store(new Store(raw, std::move(key), Access::readOnly));
  if (rc != SQLITE_OK) return fromSqlite(rc);
  if ((e = store->begin()) != StoreError::none) return e;
  out = std::move(store);
  return StoreError::none;
}

StoreError Store::begin() {
  sqlite3* db = db_.get();
  (void)sq().sqlite3_busy_timeout(db, kBusyTimeoutMs);
  (void)sq().sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  (void)sq().sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  if (!exec(access_ == Access::readWrite ? kBegin : kBeginReading)) {
    return fromSqlite(sq().sqlite3_extended_errcode(db));
  }
  return verify();
}

StoreError Store::verify() {
  Statement v = statement(kVerify);
  if (v.step() != SQLITE_ROW) return refusalOf(db_.get());
  if (v.integer(1) != kStoreApplicationId || v.integer(2) != kStoreSchemaVersion ||
      v.integer(4) != 1) {
    return StoreError::notOurs;
  }
  const std::string check(v.blob(3));
  std::string schema;
  int rc;
  while ((rc = v.step()) == SQLITE_ROW) {
    schema.append(v.blob(1)).append(" ").append(v.blob(2)).append(" ").append(v.blob(3));
    schema.append("\n");
  }
  if (rc != SQLITE_DONE) return fromSqlite(sq().sqlite3_extended_errcode(db_.get()));
  if (schema != schemaText(ServiceIndex::present)) {
    if (schema != schemaText(ServiceIndex::absent)) return StoreError::notOurs;
    // Part of this transaction: kept only when the command commits. A reader does without.
    if (access_ == Access::readWrite && !exec(kServiceIndex)) {
      return fromSqlite(sq().sqlite3_extended_errcode(db_.get()));
    }
  }
  host::Secret empty;
  return unseal(key_, check, kKeyCheck, empty) ? StoreError::none : StoreError::badKey;
}

bool Store::exec(const char* sql) {
  if (execSql(db_.get(), sql)) return true;
  failure_ = sq().sqlite3_extended_errcode(db_.get());
  return false;
}

Statement Store::statement(const char* sql) { return Statement(db_.get(), sql, &failure_); }

std::optional<std::string> Store::lastFailure() const {
  if (failure_ == SQLITE_OK) return std::nullopt;
  return std::string(sq().sqlite3_errstr(failure_));
}

bool Store::commit() {
  if (finished_ || access_ == Access::readOnly) return false;
  finished_ = exec("COMMIT");
  return finished_;
}

bool Store::readAccess(Statement& rows, std::optional<ReadAccess>& out) {
  std::optional<ReadAccess> read;
  int rc;
  while ((rc = rows.step()) == SQLITE_ROW) {
    if (!read) read.emplace(ReadAccess{rows.integer(0), {}, {}, true});
    if (rows.isNull(1)) continue;  // an item without ACLs
    read->positions.push_back(rows.integer(1));
    read->acls.push_back({std::nullopt, std::string(rows.blob(2)), std::string(rows.blob(3))});
    if (rows.integer(4) != 0) {
      read->acls.back().applications.emplace();
      read->listsRead = false;
    }
  }
  if (rc != SQLITE_DONE) return false;
  out = std::move(read);
  return true;
}

bool Store::readApplications(ReadAccess& access) {
  Statement apps =
      statement("SELECT acl, path FROM acl_applications WHERE item = ? ORDER BY acl, position");
  std::vector<AclRecord> acls = access.acls;
  int rc;
  apps.bind(1, access.item);
  while ((rc = apps.step()) == SQLITE_ROW) {
    for (std::size_t i = 0; i < acls.size(); ++i) {
      if (access.positions[i] == apps.integer(0) && acls[i].applications) {
        acls[i].applications->emplace_back(apps.blob(1));
      }
    }
  }
  if (rc != SQLITE_DONE) return false;
  access.acls = std::move(acls);
  access.listsRead = true;
  return true;
}

bool Store::findFirst(uint32_t itemClass, std::string_view service, std::string_view account,
                      std::optional<int64_t>& id) {
  Statement find = statement(kFindFirst);
  std::optional<ReadAccess> found;
  if (!readAccess(find.bind(1, int64_t{itemClass}).bind(2, service).bind(3, account), found)) {
    return false;
  }
  id.reset();
  if (found) {
    id = found->item;
    lastRead_ = std::move(found);
  }
  return true;
}

bool Store::contains(int64_t id) {
  Statement find = statement("SELECT 1 FROM items WHERE id = ?");
  return find.bind(1, id).step() == SQLITE_ROW;
}

bool Store::items(std::vector<ItemRecord>& out) {
  Statement list =
      statement("SELECT id, class, label, account, service, access_writes FROM items ORDER BY id");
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
  if (!lastRead_ || lastRead_->item != id) {
    Statement rows = statement(kItemAcls);
    std::optional<ReadAccess> read;
    if (!readAccess(rows.bind(1, id), read) || !read) return false;
    lastRead_ = std::move(read);
  }
  // The lists are read only where an ACL has one: an open access costs no further read.
  if (!lastRead_->listsRead && !readApplications(*lastRead_)) return false;
  out = lastRead_->acls;
  return true;
}

bool Store::data(int64_t id, host::Secret& out) {
  Statement select = statement("SELECT data FROM items WHERE id = ?");
  return select.bind(1, id).step() == SQLITE_ROW &&
         unseal(key_, select.blob(0), itemContext(id), out);
}

bool Store::writeAcls(int64_t id, const std::vector<AclRecord>& acls) {
  lastRead_.reset();
  if (!statement("DELETE FROM acls WHERE item = ?").bind(1, id).run() ||
      !statement("DELETE FROM acl_applications WHERE item = ?").bind(1, id).run()) {
    return false;
  }
  for (std::size_t i = 0; i < acls.size(); ++i) {
    const AclRecord& acl = acls[i];
    const auto position = static_cast<int64_t>(i);
    if (!statement("INSERT INTO acls VALUES(?, ?, ?, ?, ?)")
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
      if (!statement("INSERT INTO acl_applications VALUES(?, ?, ?, ?)")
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
  Statement insert =
      statement("INSERT INTO items(class, label, account, service, data) VALUES(?, ?, ?, ?, x'')");
  if (!op.ok() || !insert.bind(1, int64_t{attributes.itemClass})
                       .bind(2, attributes.label)
                       .bind(3, attributes.account)
                       .bind(4, attributes.service)
                       .run()) {
    return false;
  }
  const int64_t newId = sq().sqlite3_last_insert_rowid(db_.get());
  const std::string sealed = seal(key_, data, itemContext(newId));
  if (!statement("UPDATE items SET data = ? WHERE id = ?").bind(1, sealed).bind(2, newId).run() ||
      !writeAcls(newId, acls) || !op.release()) {
    return false;
  }
  id = newId;
  return true;
}

bool Store::changedOne(Statement& change) {
  return change.run() && sq().sqlite3_changes(db_.get()) == 1;
}

bool Store::setAcls(int64_t id, const std::vector<AclRecord>& acls) {
  Savepoint op(db_.get());
  Statement count = statement("UPDATE items SET access_writes = access_writes + 1 WHERE id = ?");
  return op.ok() && changedOne(count.bind(1, id)) && writeAcls(id, acls) && op.release();
}

bool Store::setData(int64_t id, std::string_view data) {
  const std::string sealed = seal(key_, data, itemContext(id));
  Statement update = statement("UPDATE items SET data = ? WHERE id = ?");
  return changedOne(update.bind(1, sealed).bind(2, id));
}

bool Store::remove(int64_t id) {
  lastRead_.reset();
  Savepoint op(db_.get());
  Statement item = statement("DELETE FROM items WHERE id = ?");
  return op.ok() && changedOne(item.bind(1, id)) &&
         statement("DELETE FROM acls WHERE item = ?").bind(1, id).run() &&
         statement("DELETE FROM acl_applications WHERE item = ?").bind(1, id).run() && op.release();
}

}  // namespace keychain
