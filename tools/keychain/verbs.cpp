#include "verbs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/base/secret.h"
#include "host/base/terminal.h"
#include "item_output.h"
#include "keychain/keychain_api.h"
#include "keychain/store.h"
#include "names.h"
#include "store_problem.h"
#include "text.h"

namespace keychain_tool {
namespace {

using keychain::AclRecord;
using keychain::ItemRecord;
using keychain::Session;
using tools::inQuotes;

// The secret of add-generic-password is read whole into one buffer of this size; a typed one
// is a line of the terminal, which holds at most 4095 bytes.
constexpr std::size_t kMaxSecret = 1 << 20;
constexpr std::size_t kMaxTypedSecret = 4096;

void warn(const std::string& message) {
  (void)std::fprintf(stderr, "quon-keychain: warning: %s\n", message.c_str());
}

// Output that did not reach its reader is a failure, not a success.
int finishOutput() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    return fail(std::string("cannot write the output: ") +
                (errno != 0 ? std::strerror(errno) : "a write failed"));
  }
  return 0;
}

keychain::StorePaths pathsOf(const Options& o) {
  return {o.keychain ? o.keychain->c_str() : names::kSystemKeychain,
          o.key ? o.key->c_str() : names::kSystemKey};
}

// Why a call on the store failed: SQLite's reason where SQLite failed, else what the status
// of the call means.
std::string causeOf(const keychain::Store& store, keychain::Status status) {
  if (std::optional<std::string> reason = store.lastFailure()) return *reason;
  switch (status) {
    case keychain::kInvalidItemRef:
      return "the item is no longer there";
    case keychain::kParam:
      return "an attribute or access it does not take";
    default:
      return "status " + std::to_string(status) + ", an error of the store";
  }
}

// "WHAT STORE: CAUSE" on standard error; kFailed.
int failIn(const Options& o, const std::string& what, const keychain::Store& store,
           keychain::Status status = keychain::kIoError) {
  return fail(what + " " + tools::terminalSafe(pathsOf(o).keychain) + ": " +
              causeOf(store, status));
}

// The System keychain in a write transaction, as the helper uses it; with -k or --key another
// store, read-only, as it lies.
Session openForReading(const Options& o) {
  const keychain::StorePaths paths = pathsOf(o);
  if (!o.keychain && !o.key) return keychain::openKeychain(paths, keychain::Create::no);
  Session session = keychain::openKeychainReadOnly(paths);
  if (session.store() != nullptr &&
      keychain::journalOf(paths.keychain) == keychain::Journal::unfinished) {
    warn(tools::terminalSafe(paths.keychain) +
         "-journal holds an unfinished write, which is not rolled back here: the items show as "
         "the store file holds them");
  }
  return session;
}

std::optional<host::Secret> typedSecret(std::string& problem) {
  std::optional<host::Secret> first = host::readSecretWithoutEcho("secret: ", kMaxTypedSecret);
  if (!first) {
    problem = "no secret was typed; nothing was added";
    return std::nullopt;
  }
  const std::optional<host::Secret> again =
      host::readSecretWithoutEcho("secret again: ", kMaxTypedSecret);
  if (!again || again->view() != first->view()) {
    problem = "the two secrets differ; nothing was added";
    return std::nullopt;
  }
  return first;
}

// The secret to store: typed twice on a terminal, else all of standard input.
std::optional<host::Secret> readSecret(const Options& o, std::string& problem) {
  std::optional<host::Secret> secret;
  if (host::isTerminal(host::Stream::input)) {
    secret = typedSecret(problem);
  } else if (!(secret = host::readSecretFromStandardInput(kMaxSecret))) {
    problem = "the secret on standard input is unreadable or larger than 1 MiB";
  }
  if (secret && secret->size() == 0 && !o.allowEmpty) {
    problem = "the secret is empty; nothing was added (--allow-empty stores an empty one)";
    secret.reset();
  }
  return secret;
}

std::string itemNames(const std::string& label, const std::string& service,
                      const std::string& account) {
  return "label " + inQuotes(label) + ", service " + inQuotes(service) + ", account " +
         inQuotes(account);
}

// The item of exactly this service and account, when there is one.
std::optional<ItemRecord> exactItem(const std::vector<ItemRecord>& items, const Options& o) {
  for (const ItemRecord& item : items) {
    if (item.attributes.itemClass == keychain::kGenericPassword &&
        item.attributes.service == *o.service && item.attributes.account == *o.account) {
      return item;
    }
  }
  return std::nullopt;
}

int replaceData(Session& session, const Options& o, const ItemRecord& item,
                const host::Secret& secret) {
  const std::optional<keychain::Item> ref = keychain::Item{session.store(), item.id};
  keychain::Status status = keychain::itemModifyData(ref, secret.view());
  if (status == keychain::kSuccess) status = session.commit();
  if (status != keychain::kSuccess) {
    return failIn(o, "the item's data could not be replaced in", *session.store(), status);
  }
  const keychain::ItemAttributes& a = item.attributes;
  std::printf("updated: %s (its access kept)\n", itemNames(a.label, a.service, a.account).c_str());
  return finishOutput();
}

int addItem(Session& session, const Options& o, const host::Secret& secret) {
  const std::string label = o.label.value_or(*o.service);
  const std::vector<keychain::Attribute> attributes{{keychain::kLabel, label},
                                                    {keychain::kAccount, *o.account},
                                                    {keychain::kService, *o.service}};
  std::optional<keychain::Item> item;
  keychain::Status status = keychain::itemCreateFromContent(
      session, keychain::kGenericPassword, attributes, secret.view(), nullptr, item);
  if (status == keychain::kSuccess) status = session.commit();
  if (status != keychain::kSuccess) {
    return failIn(o, "the item could not be added to", *session.store(), status);
  }
  std::printf("added: %s\n", itemNames(label, *o.service, *o.account).c_str());
  return finishOutput();
}

// The item of the options' service and account in the open keychain, when there is one. The
// status to end with, already reported, when the keychain cannot be used, its items cannot be
// read, or the item is there and -U was not given.
std::variant<std::optional<ItemRecord>, int> itemToReplace(Session& session, const Options& o) {
  keychain::Store* store = session.store();
  if (store == nullptr) return fail(tools::storeProblem(session.error(), keychain::kSystemStore));
  std::vector<ItemRecord> items;
  if (!store->items(items)) return failIn(o, "cannot read the items of", *store);
  std::optional<ItemRecord> existing = exactItem(items, o);
  if (existing && !o.update) {
    return fail("an item with service " + inQuotes(*o.service) + " and account " +
                inQuotes(*o.account) + " already exists (-U replaces its data)");
  }
  return existing;
}

// What would refuse the secret, found before it is asked for: a store that cannot be used or
// made, or the item without -U. The store is let go meanwhile, since the helpers would wait for
// it while the secret is typed; the add checks all of it again in its own transaction.
int checkBeforeTheSecret(const Options& o) {
  Session session = keychain::openKeychain(keychain::kSystemStore, keychain::Create::no);
  if (session.error() == keychain::StoreError::absent) {
    const keychain::StoreError e = keychain::checkNewStore(keychain::kSystemStore);
    return e == keychain::StoreError::none ? 0
                                           : fail(tools::storeProblem(e, keychain::kSystemStore));
  }
  const auto found = itemToReplace(session, o);
  const int* status = std::get_if<int>(&found);
  return status != nullptr ? *status : 0;
}

std::string noSuchItem(const Options& o) {
  return "no generic password with service " + inQuotes(*o.service) +
         (o.account && !o.account->empty() ? " and account " + inQuotes(*o.account) : "");
}

// The item's record as the dump shows it.
std::optional<ItemRecord> recordOf(keychain::Store& store, int64_t id) {
  std::vector<ItemRecord> items;
  if (!store.items(items)) return std::nullopt;
  const auto found =
      std::find_if(items.begin(), items.end(), [id](const ItemRecord& i) { return i.id == id; });
  if (found == items.end()) return std::nullopt;
  return std::move(*found);
}

// The first item of the options' service (and account), found in an open keychain, with its
// record. The status to end with, already reported, when there is no store, no such item, or
// the search or the read failed.
struct Found {
  std::optional<keychain::Item> item;
  ItemRecord record;
};
std::variant<Found, int> findItem(Session& session, const Options& o) {
  keychain::Store* store = session.store();
  if (store == nullptr) return fail(tools::storeProblem(session.error(), pathsOf(o)));
  Found f;
  const keychain::Status found =
      keychain::findGenericPassword(session, *o.service, o.account.value_or(""), f.item);
  if (found == keychain::kItemNotFound) return fail(noSuchItem(o));
  if (found != keychain::kSuccess) return failIn(o, "cannot search", *store, found);
  std::optional<ItemRecord> record = recordOf(*store, f.item->id);
  if (!record) return failIn(o, "cannot read the item found in", *store);
  f.record = std::move(*record);
  return f;
}

// Why item data did not open: SQLite's reason, or the key's.
std::string dataProblem(const Options& o, const keychain::Store& store) {
  return store.lastFailure().value_or("it does not open with the key " +
                                      tools::terminalSafe(pathsOf(o).key) +
                                      " (sealed under another key, or changed since)");
}

// The secret alone. Bytes a terminal acts on (escape sequences, a title, the clipboard) are
// escaped when a terminal reads it; a pipe gets the bytes as they are.
int writeSecret(const Options& o, keychain::Store& store, int64_t id) {
  host::Secret data;
  if (!store.data(id, data)) {
    return fail("the item's data in " + tools::terminalSafe(pathsOf(o).keychain) +
                " cannot be read: " + dataProblem(o, store));
  }
  if (host::isTerminal(host::Stream::output)) {
    std::printf("%s\n", tools::terminalSafe(data.view()).c_str());
  } else {
    (void)std::fwrite(data.view().data(), 1, data.size(), stdout);
    std::printf("\n");
  }
  return finishOutput();
}

}  // namespace

int fail(const std::string& message) {
  (void)std::fprintf(stderr, "quon-keychain: %s\n", message.c_str());
  return kFailed;
}

int dumpKeychain(const Options& o) {
  Session session = openForReading(o);
  keychain::Store* store = session.store();
  if (store == nullptr) return fail(tools::storeProblem(session.error(), pathsOf(o)));
  std::vector<ItemRecord> items;
  if (!store->items(items)) return failIn(o, "cannot read the items of", *store);
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  const Data data = o.showData ? Data::shown : Data::hidden;
  bool dataOk = true;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::vector<AclRecord> acls;
    if (!store->acls(items[i].id, acls)) {
      return failIn(o, "cannot read the access of an item of", *store);
    }
    if (o.json) {
      all.push_back(itemJson(*store, items[i], acls, data, dataOk));
    } else {
      if (i > 0) std::printf("\n");
      printItem(pathsOf(o).keychain, *store, items[i], acls, data);
    }
  }
  if (o.json) std::printf("%s\n", jsonText(all).c_str());
  const int status = finishOutput();
  if (status == 0 && !dataOk) {
    return fail("some item data in " + tools::terminalSafe(pathsOf(o).keychain) +
                " cannot be read: " + dataProblem(o, *store));
  }
  return status;
}

int addGenericPassword(const Options& o) {
  if (const int status = checkBeforeTheSecret(o); status != 0) return status;
  std::string problem;
  const std::optional<host::Secret> secret = readSecret(o, problem);
  if (!secret) return fail(problem);
  Session session = keychain::openKeychain(keychain::kSystemStore, keychain::Create::ifAbsent);
  auto found = itemToReplace(session, o);
  if (const int* status = std::get_if<int>(&found)) return *status;
  const std::optional<ItemRecord>& existing = std::get<std::optional<ItemRecord>>(found);
  return existing ? replaceData(session, o, *existing, *secret) : addItem(session, o, *secret);
}

int findGenericPassword(const Options& o) {
  Session session = openForReading(o);
  auto found = findItem(session, o);
  if (const int* status = std::get_if<int>(&found)) return *status;
  const ItemRecord& record = std::get<Found>(found).record;
  keychain::Store* store = session.store();
  std::vector<AclRecord> acls;
  if (!store->acls(record.id, acls))
    return failIn(o, "cannot read the access of the item in", *store);
  if (o.secretOnly) return writeSecret(o, *store, record.id);
  if (o.json) {
    bool dataOk = true;
    std::printf("%s\n", jsonText(itemJson(*store, record, acls, Data::hidden, dataOk)).c_str());
  } else {
    printItem(pathsOf(o).keychain, *store, record, acls, Data::hidden);
  }
  return finishOutput();
}

int deleteGenericPassword(const Options& o) {
  Session session = keychain::openKeychain(keychain::kSystemStore, keychain::Create::no);
  auto found = findItem(session, o);
  if (const int* status = std::get_if<int>(&found)) return *status;
  std::optional<keychain::Item>& item = std::get<Found>(found).item;
  const ItemRecord& record = std::get<Found>(found).record;
  keychain::Status status = keychain::itemDelete(item);
  if (status == keychain::kSuccess) status = session.commit();
  if (status != keychain::kSuccess) {
    return failIn(o, "the item could not be deleted from", *session.store(), status);
  }
  const keychain::ItemAttributes& a = record.attributes;
  std::printf("deleted: %s\n", itemNames(a.label, a.service, a.account).c_str());
  return finishOutput();
}

}  // namespace keychain_tool
