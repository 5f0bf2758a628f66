// quon-keychain: the administrator's tool over the System keychain store that the helper
// writes. Its verbs and flags follow the platform's keychain command:
//
//   quon-keychain dump-keychain [-d] [--json]
//   quon-keychain add-generic-password -s SERVICE -a ACCOUNT [-l LABEL]  (secret on stdin)
//   quon-keychain find-generic-password -s SERVICE [-a ACCOUNT] [-w]
//   quon-keychain delete-generic-password -s SERVICE [-a ACCOUNT]
//
// Unlike the helper it talks: text on standard output, one-line errors on standard error,
// exit status 0, 1 for a failure, 2 for a wrong command line.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/secret.h"
#include "keychain/keychain_api.h"
#include "keychain/store.h"
#include "names.h"

namespace {

using keychain::AclRecord;
using keychain::ItemRecord;
using keychain::StoreError;

constexpr int kFailed = 1;
constexpr int kUsage = 2;
// The secret of add-generic-password is read whole into one buffer of this size.
constexpr std::size_t kMaxSecret = 1 << 20;

// Printed by usage() after the message. It is kept by hand, so a change to kVerbs or to the flags
// needs the same change here.
constexpr const char* kUsageText =
    "usage: quon-keychain dump-keychain [-d] [--json]\n"
    "       quon-keychain add-generic-password -s SERVICE -a ACCOUNT [-l LABEL]"
    "  (the secret is read from standard input)\n"
    "       quon-keychain find-generic-password -s SERVICE [-a ACCOUNT] [-w]\n"
    "       quon-keychain delete-generic-password -s SERVICE [-a ACCOUNT]\n";

// Filled by parseFlags for a single verb. An empty optional means the flag was not given, which
// differs from a flag given with an empty value. The verbs dereference service, and account when
// adding, without a test, because kVerbs lists those flags as required.
struct Options {
  bool showData = false;               // -d
  bool json = false;                   // --json
  bool secretOnly = false;             // -w
  std::optional<std::string> service;  // -s
  std::optional<std::string> account;  // -a
  std::optional<std::string> label;    // -l
};

// Returns the status as well as printing, so a caller can report and leave in one statement.
int fail(const std::string& message) {
  (void)std::fprintf(stderr, "quon-keychain: %s\n", message.c_str());
  return kFailed;
}

// The counterpart of fail() for a wrong command line: it adds the usage text and gives the other
// exit status.
int usage(const std::string& message) {
  (void)std::fprintf(stderr, "quon-keychain: %s\n%s", message.c_str(), kUsageText);
  return kUsage;
}

// Turns the reason an open gave no store into one line for the user. There is no default case, so
// a compiler can warn when a new StoreError is not handled; none leaves the switch and gets the
// general text at the end.
std::string storeProblem(StoreError error) {
  const std::string store = names::kSystemKeychain;
  switch (error) {
    case StoreError::none:
      break;
    case StoreError::absent:
      return "no keychain store at " + store;
    case StoreError::notPermitted:
      return "not permitted to use " + store + " (run as root)";
    case StoreError::notOurs:
      return store + " is not a keychain store this tool can read";
    case StoreError::badKey:
      return std::string("the key ") + names::kSystemKey +
             " is missing, has the wrong size or does not open " + store;
    case StoreError::busy:
      return store + " stayed busy; try again";
    case StoreError::failed:
      return store + " could not be used";
  }
  return "unexpected keychain error";
}

// Two lowercase digits for each byte, so 0x0a gives "0a". The loop variable is unsigned because a
// negative char would index outside kDigits.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

// Printable ASCII as it is, everything else (and the quote and backslash) escaped.
std::string escaped(std::string_view bytes) {
  // The surrounding quotes are part of the result, so callers add none. The bytes a, quote,
  // newline come out as "a\"\x0a", and an empty input as "".
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\')
      out += {'\\', char(c)};
    else if (c >= 0x20 && c < 0x7f)
      out += char(c);
    else
      out += "\\x" + hex(std::string_view(reinterpret_cast<const char*>(&c), 1));
  }
  return out + "\"";
}

// The class code holds four characters, the first in the highest byte; 0x67656e70 reads as "genp".
std::string className(uint32_t code) {
  return {char(code >> 24), char(code >> 16 & 0xff), char(code >> 8 & 0xff), char(code & 0xff)};
}

// No list lets any application in, an empty list none. Otherwise the paths are quoted and joined
// with commas, the separator being left out before the first.
std::string applicationsText(const keychain::ApplicationList& applications) {
  if (!applications) return "any (no application list)";
  if (applications->empty()) return "none (an empty application list)";
  std::string out;
  for (const std::string& path : *applications) out += (out.empty() ? "" : ", ") + escaped(path);
  return out;
}

// Writes one item as text. The caller reads the access entries first, so a failure there is
// reported before any line of the item is printed; the data is fetched here, and only for
// showData.
void printItem(keychain::Store& store, const ItemRecord& item, bool showData,
               const std::vector<AclRecord>& acls) {
  std::printf("keychain: \"%s\"\nclass: \"%s\"\nattributes:\n", names::kSystemKeychain,
              className(item.attributes.itemClass).c_str());
  std::printf("    \"acct\"<blob>=%s\n", escaped(item.attributes.account).c_str());
  std::printf("    \"labl\"<blob>=%s\n", escaped(item.attributes.label).c_str());
  std::printf("    \"svce\"<blob>=%s\n", escaped(item.attributes.service).c_str());
  std::printf("access writes: %lld\naccess: %zu ACL%s\n", static_cast<long long>(item.accessWrites),
              acls.size(), acls.size() == 1 ? "" : "s");
  for (std::size_t i = 0; i < acls.size(); ++i) {
    std::printf("    entry %zu: description %s, applications: %s\n", i,
                escaped(acls[i].description).c_str(),
                applicationsText(acls[i].applications).c_str());
  }
  if (!showData) {
    std::printf("data: (hidden; -d shows it)\n");
    return;
  }
  host::Secret data;
  // Data that does not open is noted in its place and the item still counts as printed. Nothing is
  // returned about it, so the text form does not affect the exit status.
  if (store.data(item.id, data)) {
    std::printf("data: 0x%s  %s\n", hex(data.view()).c_str(), escaped(data.view()).c_str());
  } else {
    std::printf("data: (cannot be opened with the store's key)\n");
  }
}

// Builds the same content as printItem for a JSON reader. Keys keep the order in which they are
// set here, since the object is an ordered_json.
nlohmann::ordered_json itemJson(keychain::Store& store, const ItemRecord& item, bool showData,
                                const std::vector<AclRecord>& acls, bool& dataOk) {
  nlohmann::ordered_json out;
  out["class"] = className(item.attributes.itemClass);
  out["label"] = item.attributes.label;
  out["account"] = item.attributes.account;
  out["service"] = item.attributes.service;
  out["access_writes"] = item.accessWrites;
  out["acls"] = nlohmann::ordered_json::array();
  for (const AclRecord& acl : acls) {
    nlohmann::ordered_json entry;
    entry["description"] = acl.description;
    // The list is dereferenced only when present; null means no list, [] an empty one.
    entry["applications"] = acl.applications ? nlohmann::ordered_json(*acl.applications)
                                             : nlohmann::ordered_json(nullptr);
    out["acls"].push_back(std::move(entry));
  }
  if (showData) {
    host::Secret data;
    const bool opened = store.data(item.id, data);
    // Only ever lowered: with items that open, fail and open again, the result stays false.
    dataOk = dataOk && opened;
    // The key is present with null when the data did not open, and missing altogether when it was
    // not asked for.
    out["data_hex"] = opened ? nlohmann::ordered_json(hex(data.view())) : nlohmann::ordered_json();
  }
  return out;
}

// Output that did not reach its reader is a failure, not a success.
int finishOutput() {
  // Printed text may still sit in the buffer, so a full disk or closed pipe can first show at the
  // flush. The error flag catches a write that failed earlier, during a printf whose result was
  // not looked at.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return fail("cannot write the output");
  return 0;
}

// Text items are printed as they are read, while JSON items are gathered into one array and
// printed at the end. An access list that cannot be read therefore leaves the items before it on
// the output in text form, but no JSON at all.
int dumpKeychain(const Options& o) {
  keychain::Session session = keychain::openKeychain(keychain::kSystemStore, keychain::Create::no);
  keychain::Store* store = session.store();
  // A null store means the open failed, and the session then holds the reason.
  if (store == nullptr) return fail(storeProblem(session.error()));
  std::vector<ItemRecord> items;
  if (!store->items(items)) return fail("cannot read the items of the keychain store");
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  // Lets the dump run through all items and report unopened data once, at the end.
  bool dataOk = true;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::vector<AclRecord> acls;
    if (!store->acls(items[i].id, acls)) return fail("cannot read the access of an item");
    if (o.json) {
      all.push_back(itemJson(*store, items[i], o.showData, acls, dataOk));
    } else {
      // The blank line goes between items, not before the first or after the last.
      if (i > 0) std::printf("\n");
      printItem(*store, items[i], o.showData, acls);
    }
  }
  if (o.json) {
    // Attribute bytes that are not UTF-8 show as U+FFFD instead of ending the dump.
    const std::string text = all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::printf("%s\n", text.c_str());
  }
  const int status = finishOutput();
  // A failed write has been reported already, so the data message is added only when the output
  // itself went well.
  if (status == 0 && !dataOk) return fail("some item data cannot be opened with the store's key");
  return status;
}

// Adds a new item and refuses to touch an existing one. The secret is read before the keychain is
// opened, so no session is held while standard input is awaited, and unreadable input ends the
// verb before a store could be created.
int addGenericPassword(const Options& o) {
  const std::optional<host::Secret> secret = host::readSecretFromStandardInput(kMaxSecret);
  if (!secret) return fail("the secret on standard input is unreadable or larger than 1 MiB");
  // The only verb that may create the store; the others report it as absent.
  keychain::Session session =
      keychain::openKeychain(keychain::kSystemStore, keychain::Create::ifAbsent);
  keychain::Store* store = session.store();
  if (store == nullptr) return fail(storeProblem(session.error()));
  std::vector<ItemRecord> items;
  if (!store->items(items)) return fail("cannot read the items of the keychain store");
  // Class, service and account must all be equal for a duplicate. An empty account here matches
  // only an item whose account is empty, unlike in the search by findItem.
  for (const ItemRecord& item : items) {
    if (item.attributes.itemClass == keychain::kGenericPassword &&
        item.attributes.service == *o.service && item.attributes.account == *o.account) {
      return fail("an item with service " + escaped(*o.service) + " and account " +
                  escaped(*o.account) + " already exists");
    }
  }
  // Without -l the item is labelled with its service.
  const std::string label = o.label.value_or(*o.service);
  const std::vector<keychain::Attribute> attributes{{keychain::kLabel, label},
                                                    {keychain::kAccount, *o.account},
                                                    {keychain::kService, *o.service}};
  std::optional<keychain::Item> item;
  // The commit is reached only when the creation succeeded, and the success line below is printed
  // only after both.
  if (keychain::itemCreateFromContent(session, keychain::kGenericPassword, attributes,
                                      secret->view(), nullptr, item) != keychain::kSuccess ||
      session.commit() != keychain::kSuccess) {
    return fail("the item could not be added");
  }
  std::printf("added: label %s, service %s, account %s\n", escaped(label).c_str(),
              escaped(*o.service).c_str(), escaped(*o.account).c_str());
  return finishOutput();
}

// An empty account is left out of the message, since findItem passes the same empty string for a
// missing -a and for -a "".
std::string noSuchItem(const Options& o) {
  return "no generic password with service " + escaped(*o.service) +
         (o.account && !o.account->empty() ? " and account " + escaped(*o.account) : "");
}

// The item's record as the dump shows it.
std::optional<ItemRecord> recordOf(keychain::Store& store, int64_t id) {
  // Goes through the full item list to find the id. A failed read and an id that is not in the
  // list give the same empty result.
  std::vector<ItemRecord> items;
  if (!store.items(items)) return std::nullopt;
  const auto found =
      std::find_if(items.begin(), items.end(), [id](const ItemRecord& i) { return i.id == id; });
  if (found == items.end()) return std::nullopt;
  return std::move(*found);
}

// The first item of the options' service (and account), found in an open keychain. The status
// to end with, already reported, when there is no store or no such item.
struct Found {
  // The reference that itemDelete takes; the record beside it supplies the attributes and id for
  // output.
  std::optional<keychain::Item> item;
  std::optional<ItemRecord> record;  // empty when the item cannot be read
};
// Callers test for the int first and return it as it is, because fail() has already printed the
// message. When they get a Found instead, the session is known to have a store.
std::variant<Found, int> findItem(keychain::Session& session, const Options& o) {
  keychain::Store* store = session.store();
  if (store == nullptr) return fail(storeProblem(session.error()));
  Found f;
  const keychain::Status found =
      keychain::findGenericPassword(session, *o.service, o.account.value_or(""), f.item);
  if (found == keychain::kItemNotFound) return fail(noSuchItem(o));
  // The item is dereferenced only after a successful search. Any other status leaves the record
  // empty, which callers must check and report themselves.
  if (found == keychain::kSuccess) f.record = recordOf(*store, f.item->id);
  return f;
}

// Prints the item with its data hidden, or with -w the data alone.
int findGenericPassword(const Options& o) {
  keychain::Session session = keychain::openKeychain(keychain::kSystemStore, keychain::Create::no);
  auto found = findItem(session, o);
  if (const int* status = std::get_if<int>(&found)) return *status;
  // Refers into the local variant, which must stay alive and unchanged while the record is used.
  const std::optional<ItemRecord>& record = std::get<Found>(found).record;
  keychain::Store* store = session.store();
  std::vector<AclRecord> acls;
  // The record is tested first, since its id is needed to read the access entries.
  if (!record || !store->acls(record->id, acls)) return fail("cannot read the item");
  if (!o.secretOnly) {
    // showData is fixed at false, so without -w the secret is not even fetched.
    printItem(*store, *record, false, acls);
    return finishOutput();
  }
  // The bytes are written by length, without quotes or escapes, so a secret containing a zero byte
  // comes out whole. One newline follows that is not part of the secret.
  host::Secret data;
  if (!store->data(record->id, data)) return fail("the item's data cannot be opened");
  (void)std::fwrite(data.view().data(), 1, data.size(), stdout);
  std::printf("\n");
  return finishOutput();
}

// Deletes the first match of the search; without -a that may be an item of any account.
int deleteGenericPassword(const Options& o) {
  keychain::Session session = keychain::openKeychain(keychain::kSystemStore, keychain::Create::no);
  auto found = findItem(session, o);
  if (const int* status = std::get_if<int>(&found)) return *status;
  std::optional<keychain::Item>& item = std::get<Found>(found).item;
  const std::optional<ItemRecord>& record = std::get<Found>(found).record;
  // The steps stop at the first failure: with no record nothing is deleted, and a failed deletion
  // is not committed. The record was copied out beforehand, so the message below can still name
  // the item.
  if (!record || keychain::itemDelete(item) != keychain::kSuccess ||
      session.commit() != keychain::kSuccess) {
    return fail("the item could not be deleted");
  }
  std::printf(
      "deleted: label %s, service %s, account %s\n", escaped(record->attributes.label).c_str(),
      escaped(record->attributes.service).c_str(), escaped(record->attributes.account).c_str());
  return finishOutput();
}

// One row of the command table. Flags are single letters packed in a string, so membership is a
// plain character search.
struct Verb {
  std::string_view name;
  std::string_view flags;     // the flags it takes: d (-d), j (--json), w (-w), s, a, l
  std::string_view required;  // the flags it needs
  int (*run)(const Options&);
};
// Every letter in the required column must also be in the flags column, or the verb could not be
// called at all.
constexpr Verb kVerbs[] = {
    {"dump-keychain", "dj", "", dumpKeychain},
    {"add-generic-password", "sal", "sa", addGenericPassword},
    {"find-generic-password", "saw", "s", findGenericPassword},
    {"delete-generic-password", "sa", "s", deleteGenericPassword},
};

// Reads the flags after the verb; the message of what was wrong when they do not fit it.
std::optional<std::string> parseFlags(const Verb& verb, int argc, char** argv, Options& o) {
  // Collects the letters met, to be compared with the required ones after the loop.
  std::string seen;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Maps an argument to its letter. --json becomes j, a letter used only inside the table, so a
    // literal -j is turned away here. Anything else that is not a dash and one character, such as
    // -dw or a bare word, gives the zero character and is refused below.
    const char flag = arg == "--json"                                     ? 'j'
                      : arg.size() == 2 && arg[0] == '-' && arg[1] != 'j' ? arg[1]
                                                                          : '\0';
    // A known flag is also refused when this verb does not take it: -l after find-generic-password
    // is an unknown option.
    if (flag == '\0' || verb.flags.find(flag) == std::string_view::npos) {
      return "unknown option " + escaped(arg) + " for " + std::string(verb.name);
    }
    seen += flag;
    if (flag == 'd') o.showData = true;
    if (flag == 'j') o.json = true;
    if (flag == 'w') o.secretOnly = true;
    // The flags d, j and w stand alone; the other three go on to take the next argument.
    if (flag != 's' && flag != 'a' && flag != 'l') continue;
    // Advancing i here also keeps the loop from reading the value as a flag. The value is taken
    // whatever it looks like: "-s -a" sets the service to "-a". A flag given twice keeps its last
    // value.
    if (++i == argc) return "option " + std::string(arg) + " needs a value";
    std::optional<std::string>& value = flag == 's' ? o.service : flag == 'a' ? o.account : o.label;
    value = argv[i];
  }
  // Checks presence, not content: -s "" satisfies the need for s, while add-generic-password with
  // -s alone is told it needs -a.
  for (char flag : verb.required) {
    if (seen.find(flag) == std::string::npos) {
      return std::string(verb.name) + " needs -" + flag;
    }
  }
  return std::nullopt;
}

// Picks the verb, parses its flags and runs it. No verb runs until the whole command line has been
// accepted, so a usage error cannot leave the store half changed.
int run(int argc, char** argv) {
  if (argc < 2) return usage("no verb given");
  for (const Verb& verb : kVerbs) {
    // The string_view operand makes this a comparison of characters rather than of pointers.
    if (argv[1] != verb.name) continue;
    Options options;
    if (const std::optional<std::string> problem = parseFlags(verb, argc, argv, options)) {
      return usage(*problem);
    }
    return verb.run(options);
  }
  return usage("unknown verb " + escaped(argv[1]));
}

}  // namespace

int main(int argc, char** argv) {
  // Failures travel as results; only an allocation can throw.
  try {
    // Sessions and secrets are locals of the verbs, so an exception caught here has already
    // destroyed them on its way up.
    return run(argc, argv);
  } catch (...) {
    return fail("out of memory");
  }
}
