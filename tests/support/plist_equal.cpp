#include "plist_equal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace e2e {
namespace {

std::string xmlOf(plist_t node) {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(node, &xml, &length);
  std::string out = xml != nullptr ? std::string(xml, length) : std::string();
  plist_to_xml_free(xml);
  return out;
}

}  // namespace

bool plistEqual(plist_t a, plist_t b) {
  if (a == nullptr || b == nullptr) return a == b;
  const plist_type type = plist_get_node_type(a);
  if (type != plist_get_node_type(b)) return false;
  switch (type) {
    case PLIST_DICT: {
      if (plist_dict_get_size(a) != plist_dict_get_size(b)) return false;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(a, &it);
      bool equal = true;
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(a, it, &key, &value);
        if (value == nullptr) break;
        equal = equal && plistEqual(value, plist_dict_get_item(b, key));
        std::free(key);
      }
      std::free(it);
      return equal;
    }
    case PLIST_ARRAY: {
      const uint32_t n = plist_array_get_size(a);
      if (n != plist_array_get_size(b)) return false;
      for (uint32_t i = 0; i < n; ++i) {
        if (!plistEqual(plist_array_get_item(a, i), plist_array_get_item(b, i))) return false;
      }
      return true;
    }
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

plist_t parsePlistBytes(const std::string& bytes) {
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  return root;
}

plist_t parsePlistFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::ostringstream s;
  s << in.rdbuf();
  return parsePlistBytes(s.str());
}

}  // namespace e2e
