// quon-bench-prepare: builds what the benchmarks work on, untimed.
//
//   quon-bench-prepare file PATH BYTES UID       a file of BYTES bytes of text, owner UID, 0644
//   quon-bench-prepare keychain STORE KEY OTHERS HELPER
//                                                a keychain store with OTHERS generic passwords
//                                                of other services, then the shared-secret item
//                                                as HELPER makes it
//   quon-bench-prepare item STORE KEY SERVICE ACCOUNT LABEL
//                                                adds one generic password to a store
//   quon-bench-prepare swap DIR NAME             puts DIR.NAME at DIR; the folder there goes back
//                                                to DIR.<its name>, read from DIR/.bench-name
//   quon-bench-prepare floor DATABASE            a database of one row, the sealed secret's
//                                                size, owner root, 0600, for the durable floor
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "keychain/keychain_api.h"
#include "keychain/store.h"
#include "names.h"
#include "number.h"

namespace {

[[noreturn]] void die(const std::string& what) {
  (void)std::fprintf(stderr, "quon-bench-prepare: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void file(const std::string& path, long long bytes, uid_t uid) {
  std::string block;
  while (block.size() < (1u << 20)) block += "<string>user-list line of the benchmark</string>\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die("create " + path);
  for (long long left = bytes; left > 0;) {
    const std::size_t n = left < static_cast<long long>(block.size()) ? left : block.size();
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) die("write " + path);
    left -= static_cast<long long>(n);
  }
  if (::fchown(fd, uid, uid) != 0 || ::fchmod(fd, 0644) != 0) die("chown " + path);
  ::close(fd);
}

// Two ACLs trusting the helper, as a new item of the helper's has them.
std::vector<keychain::AclRecord> helperAcls(const std::string& label, const std::string& helper) {
  const keychain::AclRecord acl{std::vector<std::string>{helper}, label,
                                std::string(keychain::kDefaultPromptSelector)};
  return {acl, acl};
}

void keychainStore(const char* store, const char* key, int others, const std::string& helper) {
  std::unique_ptr<keychain::Store> s;
  if (keychain::Store::open({store, key}, keychain::Create::ifAbsent, s) !=
      keychain::StoreError::none) {
    die(std::string("open store ") + store);
  }
  int64_t id = 0;
  for (int i = 0; i < others; ++i) {
    const std::string n = std::to_string(i);
    const keychain::ItemAttributes a{keychain::kGenericPassword, "Other item " + n, "account-" + n,
                                     "com.example.service." + n};
    if (!s->create(a, "password of item " + n, helperAcls(a.label, helper), id)) {
      die("create item " + n);
    }
  }
  const keychain::ItemAttributes secret{
      keychain::kGenericPassword, std::string(names::kSharedSecretLabel),
      std::string(names::kSharedSecretAccount), std::string(names::kSharedSecretService)};
  if (!s->create(secret, "first secret", helperAcls(secret.label, helper), id) || !s->commit()) {
    die("create the shared-secret item");
  }
}

void item(const char* store, const char* key, const keychain::ItemAttributes& attributes) {
  std::unique_ptr<keychain::Store> s;
  int64_t id = 0;
  if (keychain::Store::open({store, key}, keychain::Create::ifAbsent, s) !=
          keychain::StoreError::none ||
      !s->create(attributes, "password", {}, id) || !s->commit()) {
    die(std::string("add an item to ") + store);
  }
}

void swap(const std::string& dir, const std::string& name) {
  std::ifstream marker(dir + "/.bench-name");
  std::string current;
  if (marker >> current && current == name) return;
  if (!current.empty() && ::rename(dir.c_str(), (dir + "." + current).c_str()) != 0) {
    die("rename " + dir);
  }
  if (::rename((dir + "." + name).c_str(), dir.c_str()) != 0) die("rename " + dir + "." + name);
}

void floorDatabase(const std::string& path) {
  (void)::unlink(path.c_str());
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(db,
                      "CREATE TABLE secret(data BLOB NOT NULL);"
                      " INSERT INTO secret VALUES(randomblob(52))",
                      nullptr, nullptr, nullptr);
  }
  (void)sqlite3_close(db);
  if (rc != SQLITE_OK || ::chown(path.c_str(), 0, 0) != 0 || ::chmod(path.c_str(), 0600) != 0) {
    die("make " + path);
  }
}

[[noreturn]] void usage() {
  (void)std::fputs("usage: quon-bench-prepare file|keychain|item|swap|floor ...\n", stderr);
  std::exit(2);
}

template <class T>
T number(const std::string& text) {
  const std::optional<T> n = bench::number<T>(text);
  if (!n) usage();
  return *n;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 4 && a[0] == "file") {
    file(a[1], number<long long>(a[2]), number<uid_t>(a[3]));
  } else if (a.size() == 5 && a[0] == "keychain") {
    keychainStore(a[1].c_str(), a[2].c_str(), number<int>(a[3]), a[4]);
  } else if (a.size() == 6 && a[0] == "item") {
    item(a[1].c_str(), a[2].c_str(), {keychain::kGenericPassword, a[5], a[4], a[3]});
  } else if (a.size() == 3 && a[0] == "swap") {
    swap(a[1], a[2]);
  } else if (a.size() == 2 && a[0] == "floor") {
    floorDatabase(a[1]);
  } else {
    usage();
  }
  return 0;
}
