#include "host/plist.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "host/atomic_file.h"
#include "host/files.h"
#include "host/library_functions.h"
#include "host/plist_limits.h"
#include "host/unique.h"

namespace host {
namespace {

// The functions of libplist the helper uses.
// clang-format off
#define QUON_LIBPLIST_FUNCTIONS(X)                                                              \
  X(plist_from_memory) X(plist_free) X(plist_get_node_type) X(plist_dict_get_item)              \
  X(plist_dict_set_item) X(plist_array_get_size) X(plist_array_get_item) X(plist_dict_new_iter) \
  X(plist_dict_next_item) X(plist_get_string_ptr) X(plist_new_bool) X(plist_to_xml)             \
  X(plist_to_xml_free)
QUON_LIBRARY_FUNCTIONS(Libplist, QUON_LIBPLIST_FUNCTIONS);
// clang-format on

// Loaded by the first command that reads a list; without it every list is unreadable.
const Libplist* libplist() { return loadFunctions<Libplist>(QUON_LIBPLIST_SONAME); }

// Only lists that exist are asked anything, and a list exists only once libplist is loaded.
const Libplist& lib() { return *libplist(); }

struct XmlFree {
  void operator()(char* text) const { lib().plist_to_xml_free(text); }
};
using XmlText = std::unique_ptr<char, XmlFree>;
// libplist hands out iterators and keys from malloc().
using DictIter = Unique<void, std::free>;

// Whether no dictionary of the list holds a key twice. The binary format can; such a list has
// no single meaning (two "Disabled" values), and a rewrite would set one and keep the other.
bool keysAreDistinct(plist_t root) {
  std::vector<plist_t> pending{root};
  while (!pending.empty()) {
    const plist_t node = pending.back();
    pending.pop_back();
    if (lib().plist_get_node_type(node) == PLIST_ARRAY) {
      const uint32_t size = lib().plist_array_get_size(node);
      for (uint32_t i = 0; i < size; ++i) pending.push_back(lib().plist_array_get_item(node, i));
      continue;
    }
    if (lib().plist_get_node_type(node) != PLIST_DICT) continue;
    plist_dict_iter raw = nullptr;
    lib().plist_dict_new_iter(node, &raw);
    const DictIter it(raw);
    std::set<std::string> keys;
    for (;;) {
      char* key = nullptr;
      plist_t value = nullptr;
      lib().plist_dict_next_item(node, it.get(), &key, &value);
      const Unique<char, std::free> owned(key);
      if (value == nullptr) break;
      if (!keys.emplace(key != nullptr ? key : "").second) return false;
      pending.push_back(value);
    }
  }
  return true;
}

}  // namespace

void PlistFree::operator()(plist_t node) const { lib().plist_free(node); }

Plist Plist::readDictionary(const char* path) {
  const std::optional<std::string> bytes = readFile(path, kMaxPlistBytes);
  return bytes ? fromBytes(*bytes) : Plist();
}

Plist Plist::fromBytes(std::string_view bytes) {
  if (bytes.empty() || !withinPlistLimits(bytes) || libplist() == nullptr) return Plist();
  plist_t root = nullptr;
  lib().plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  PlistPtr owned(root);
  if (!owned || lib().plist_get_node_type(owned.get()) != PLIST_DICT) return Plist();
  if (!keysAreDistinct(owned.get())) return Plist();
  return Plist(owned.release());
}

bool Plist::arrayHasString(const char* key, std::string_view value) const {
  if (!root_) return false;
  const plist_t array = lib().plist_dict_get_item(root_.get(), key);
  if (array == nullptr || lib().plist_get_node_type(array) != PLIST_ARRAY) return false;
  const uint32_t size = lib().plist_array_get_size(array);
  for (uint32_t i = 0; i < size; ++i) {
    const plist_t item = lib().plist_array_get_item(array, i);
    if (lib().plist_get_node_type(item) != PLIST_STRING) continue;
    uint64_t length = 0;
    const char* text = lib().plist_get_string_ptr(item, &length);
    if (text != nullptr && std::string_view(text, length) == value) return true;
  }
  return false;
}

std::optional<std::string> Plist::string(const char* key) const {
  if (!root_) return std::nullopt;
  const plist_t item = lib().plist_dict_get_item(root_.get(), key);
  if (item == nullptr || lib().plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* text = lib().plist_get_string_ptr(item, &length);
  if (text == nullptr) return std::nullopt;
  return std::string(text, length);
}

void Plist::setBool(const char* key, bool value) {
  if (root_) lib().plist_dict_set_item(root_.get(), key, lib().plist_new_bool(value ? 1 : 0));
}

std::optional<std::string> Plist::toXml() const {
  if (!root_) return std::nullopt;
  char* text = nullptr;
  uint32_t length = 0;
  lib().plist_to_xml(root_.get(), &text, &length);
  const XmlText owned(text);
  if (!owned) return std::nullopt;
  return std::string(owned.get(), length);
}

void Plist::writeTo(const char* path, mode_t mode) const {
  if (const std::optional<std::string> xml = toXml()) {
    (void)writeFileAtomically(path, *xml, mode);
  }
}

}  // namespace host
