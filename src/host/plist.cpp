#include "host/plist.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "host/files.h"
#include "host/plist_limits.h"

namespace host {
namespace {

using XmlText = Unique<char, plist_to_xml_free>;
using DictIter = Unique<void, std::free>;

// Whether no dictionary of the list holds a key twice. The binary format can; such a list has
// no single meaning (two "Disabled" values), and a rewrite would set one and keep the other.
bool keysAreDistinct(plist_t root) {
  std::vector<plist_t> pending{root};
  while (!pending.empty()) {
    const plist_t node = pending.back();
    pending.pop_back();
    if (plist_get_node_type(node) == PLIST_ARRAY) {
      const uint32_t size = plist_array_get_size(node);
      for (uint32_t i = 0; i < size; ++i) pending.push_back(plist_array_get_item(node, i));
      continue;
    }
    if (plist_get_node_type(node) != PLIST_DICT) continue;
    plist_dict_iter raw = nullptr;
    plist_dict_new_iter(node, &raw);
    const DictIter it(raw);
    std::set<std::string> keys;
    for (;;) {
      char* key = nullptr;
      plist_t value = nullptr;
      plist_dict_next_item(node, it.get(), &key, &value);
      const Unique<char, std::free> owned(key);
      if (value == nullptr) break;
      if (!keys.emplace(key != nullptr ? key : "").second) return false;
      pending.push_back(value);
    }
  }
  return true;
}

}  // namespace

Plist Plist::readDictionary(const char* path) {
  const std::optional<std::string> bytes = readFile(path, kMaxPlistBytes);
  return bytes ? fromBytes(*bytes) : Plist();
}

Plist Plist::fromBytes(std::string_view bytes) {
  if (bytes.empty() || !withinPlistLimits(bytes)) return Plist();
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  PlistPtr owned(root);
  if (!owned || plist_get_node_type(owned.get()) != PLIST_DICT) return Plist();
  if (!keysAreDistinct(owned.get())) return Plist();
  return Plist(owned.release());
}

bool Plist::arrayHasString(const char* key, std::string_view value) const {
  if (!root_) return false;
  const plist_t array = plist_dict_get_item(root_.get(), key);
  if (array == nullptr || plist_get_node_type(array) != PLIST_ARRAY) return false;
  const uint32_t size = plist_array_get_size(array);
  for (uint32_t i = 0; i < size; ++i) {
    const plist_t item = plist_array_get_item(array, i);
    if (plist_get_node_type(item) != PLIST_STRING) continue;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(item, &length);
    if (text != nullptr && std::string_view(text, length) == value) return true;
  }
  return false;
}

std::optional<std::string> Plist::string(const char* key) const {
  if (!root_) return std::nullopt;
  const plist_t item = plist_dict_get_item(root_.get(), key);
  if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(item, &length);
  if (text == nullptr) return std::nullopt;
  return std::string(text, length);
}

void Plist::setBool(const char* key, bool value) {
  if (root_) plist_dict_set_item(root_.get(), key, plist_new_bool(value ? 1 : 0));
}

std::optional<std::string> Plist::toXml() const {
  if (!root_) return std::nullopt;
  char* text = nullptr;
  uint32_t length = 0;
  plist_to_xml(root_.get(), &text, &length);
  const XmlText owned(text);
  if (!owned) return std::nullopt;
  return std::string(owned.get(), length);
}

void Plist::writeTo(const char* path) const {
  if (const std::optional<std::string> xml = toXml()) {
    (void)writeFileAtomically(path, *xml, 0644);
  }
}

}  // namespace host
