/*
 * Parses property lists with libplist into owning handles and compares them by value rather than
 * by their bytes. plistEqual picks a comparison by node type and recurses through the dictionary
 * and array helpers, so nesting of either kind is followed down to the leaves. The remaining
 * functions build on that pair: they derive an expected list, check rewritten bytes against it, or
 * reduce one key to a word for an assertion.
 */
#include "test_plist.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "test_files.h"

namespace testing_support {
namespace {

// The buffer is libplist's, so it is copied by length and then given back to libplist; a node that
// yields no XML becomes an empty string.
std::string xmlOf(plist_t node) {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(node, &xml, &length);
  std::string out = xml != nullptr ? std::string(xml, length) : std::string();
  plist_to_xml_free(xml);
  return out;
}

// With equal sizes, walking one side is enough: for {x:1} and {y:1} the lookup of x in the second
// gives null, which plistEqual takes as unequal.
bool dictionariesEqual(plist_t a, plist_t b) {
  if (plist_dict_get_size(a) != plist_dict_get_size(b)) return false;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(a, &it);
  bool equal = true;
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(a, it, &key, &value);
    if (value == nullptr) break;
    // A mismatch stops further comparing but not the walk, so each key handed out is still freed.
    equal = equal && plistEqual(value, plist_dict_get_item(b, key));
    std::free(key);
  }
  std::free(it);
  return equal;
}

bool arraysEqual(plist_t a, plist_t b) {
  const uint32_t n = plist_array_get_size(a);
  if (n != plist_array_get_size(b)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    if (!plistEqual(plist_array_get_item(a, i), plist_array_get_item(b, i))) return false;
  }
  return true;
}

}  // namespace

PlistHandle parsePlist(const std::string& bytes) {
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  return PlistHandle(root);
}

PlistHandle readPlist(const std::string& path) { return parsePlist(readFile(path)); }

bool plistEqual(plist_t a, plist_t b) {
  if (a == nullptr || b == nullptr) return a == b;
  const plist_type type = plist_get_node_type(a);
  if (type != plist_get_node_type(b)) return false;
  switch (type) {
    case PLIST_DICT:
      return dictionariesEqual(a, b);
    case PLIST_ARRAY:
      return arraysEqual(a, b);
    case PLIST_UINT:
    case PLIST_DATE:
      // The node's width says whether a value past INT64_MAX is signed, and the same value
      // read from binary and from XML may differ in width alone; XML holds dates to the
      // second, as the platform's own writer does. So these compare as XML shows them.
      return xmlOf(a) == xmlOf(b);
    default:
      return plist_compare_node_value(a, b) != 0;
  }
}

PlistHandle withDisabled(plist_t original, bool disabled) {
  PlistHandle p(original != nullptr ? plist_copy(original) : nullptr);
  // The dictionary takes over the new node, so only the copied root needs a handle; the caller's
  // original stays unchanged.
  if (p) plist_dict_set_item(p.get(), "Disabled", plist_new_bool(disabled ? 1 : 0));
  return p;
}

PlistHandle withDisabled(const std::string& originalBytes, bool disabled) {
  // The temporary handle lives until the whole expression ends, long enough for the copy.
  return withDisabled(parsePlist(originalBytes).get(), disabled);
}

bool isRewrite(const std::string& bytes, plist_t expected) {
  const PlistHandle got = parsePlist(bytes);
  return bytes.rfind("<?xml", 0) == 0 && got && plistEqual(got.get(), expected);
}

std::string disabledValue(const std::string& path) {
  const PlistHandle list = readPlist(path);
  if (!list || plist_get_node_type(list.get()) != PLIST_DICT) return "unreadable";
  const plist_t value = plist_dict_get_item(list.get(), "Disabled");
  if (value == nullptr) return "none";
  if (plist_get_node_type(value) != PLIST_BOOLEAN) return "not a boolean";
  uint8_t on = 0;
  plist_get_bool_val(value, &on);
  return on != 0 ? "true" : "false";
}

}  // namespace testing_support
