// The unit tests' fixture of a keychain store: a store and its key in a scratch folder, the
// folder's files as a map to compare before and after, and SQL on the store's file as another
// program would run it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "keychain/store.h"
#include "sqlite_file.h"
#include "temp_dir.h"

namespace testing_support {

class StoreFixture : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the store is made owned by root, which needs root";
  }
  keychain::StorePaths paths() const { return {storePath.c_str(), keyPath.c_str()}; }
  keychain::StoreError openStore(std::unique_ptr<keychain::Store>& store,
                                 keychain::Create create = keychain::Create::ifAbsent) const {
    return keychain::Store::open(paths(), create, store);
  }
  // Every name in the folder with its bytes (or "<dir>", "<link>", "<fifo>"); the journal that
  // stays beside the store only as whether it would be rolled back, since a transaction that
  // is rolled back leaves its records in it.
  std::map<std::string, std::string> files() const {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (const std::string& name : dir.names()) {
      const fs::file_status st = fs::symlink_status(dir / name);
      if (fs::is_symlink(st))
        out[name] = "<link>";
      else if (fs::is_directory(st))
        out[name] = "<dir>";
      else if (fs::is_fifo(st))
        out[name] = "<fifo>";
      else if (name == "System.keychain-journal")
        out[name] = dir.read(name).starts_with('\0') || dir.read(name).empty() ? "<journal>"
                                                                               : "<hot journal>";
      else
        out[name] = dir.read(name);
    }
    return out;
  }
  // A committed store holding one item.
  void makeStore() {
    std::unique_ptr<keychain::Store> store;
    ASSERT_EQ(openStore(store), keychain::StoreError::none);
    int64_t id = 0;
    ASSERT_TRUE(store->create({keychain::kGenericPassword, "label", "account", "service"}, "secret",
                              {}, id));
    ASSERT_TRUE(store->commit());
  }
  // From a fresh store that `setup` then changes: a writer, with or without Create::ifAbsent,
  // and a reader are all refused with `error`, and the folder is left as it was.
  void expectRefused(const std::function<void(StoreFixture&)>& setup, keychain::StoreError error) {
    for (const std::string& name : dir.names()) std::filesystem::remove_all(dir / name);
    makeStore();
    setup(*this);
    const auto before = files();
    for (keychain::Create create : {keychain::Create::ifAbsent, keychain::Create::no}) {
      std::unique_ptr<keychain::Store> store;
      EXPECT_EQ(openStore(store, create), error);
      EXPECT_EQ(store, nullptr);
    }
    std::unique_ptr<keychain::Store> reader;
    EXPECT_EQ(keychain::Store::openReadOnly(paths(), reader), error) << "a reader refuses it alike";
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(files(), before);
  }

  // SQL on the database file directly, as another program would run it.
  static void sql(const std::string& path, const std::string& statements) {
    EXPECT_EQ(sqlExec(path, statements), std::nullopt);
  }
  static std::string query(const std::string& path, const std::string& statement) {
    return sqlValue(path, statement).value_or("");
  }

  TempDir dir;
  std::string storePath = dir / "System.keychain";
  std::string keyPath = dir / "SystemKey";
};

}  // namespace testing_support
