// Where a keychain store may live, and what must hold of the files there before SQLite opens
// one: the store's folder and its key's are trusted, or safe to make; the store is a regular
// file of ours and root's alone; no journal or write-ahead log beside it is someone else's; its
// key is beside it. The first store is made here too: its key first, then the store, put in
// place whole. Nothing here reads what a store holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/base/secret.h"
#include "keychain/store_error.h"
#include "names.h"

namespace keychain {

struct StorePaths {
  const char* keychain;
  const char* key;
};
inline constexpr StorePaths kSystemStore{names::kSystemKeychain, names::kSystemKey};

enum class Create { no, ifAbsent };

// The stamp in a store file's header (SQLite's application id and user version), which tells
// a store of ours from any other file before SQLite reads it. A store of another layout bears
// another version.
inline constexpr int32_t kStoreApplicationId = 0x51756f6e;  // "Quon"
inline constexpr int32_t kStoreSchemaVersion = 1;

// The folder of the store or of its key that cannot be used: one that is there must be a
// trusted one (see host::openTrustedDirectory), a missing one must be one that may be made,
// under parents that allow it. Nothing when both can be used.
[[nodiscard]] std::optional<std::string> unusableFolder(const StorePaths& paths);

// Whether a writer could make the missing store now, and its key where that is missing too,
// checked without making anything: a key that is sound or missing, usable folders, and
// folders that are there on a file system that can be written.
[[nodiscard]] StoreError checkNewStore(const StorePaths& paths);

// The journal beside the store: none, the idle one that stays between writes, or one that
// holds an unfinished write, which the next writer rolls back.
enum class Journal { none, idle, unfinished };
[[nodiscard]] Journal journalOf(const char* store);

// The bytes of a new store that holds nothing, sealed under `key`; nothing when they could not
// be made.
using EmptyStore = std::optional<std::string> (*)(const host::Secret& key);

// Whether a writer may open the store, and the key it is opened with: only where the store's
// folder and its key's can be used (see unusableFolder), and the files there are ours. With
// Create::ifAbsent a missing store is made from `empty` (and its key, when that is missing
// too); an existing store is only ever opened, with its own key.
[[nodiscard]] StoreError admitWriter(const StorePaths& paths, Create create, EmptyStore empty,
                                     host::Secret& key);
// The same for a reader, wherever the store lies (a backup's copy): its folders are not
// checked, since nothing that reads writes there.
[[nodiscard]] StoreError admitReader(const StorePaths& paths, host::Secret& key);

// Logs why the store at `paths` was not used: the file it is about and the reason. A missing
// store is no refusal, and is not logged.
void logStoreError(const StorePaths& paths, StoreError error);

}  // namespace keychain
