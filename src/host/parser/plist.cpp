#include "host/parser/plist.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "host/base/library_functions.h"
#include "host/base/unique.h"
#include "host/fs/atomic_file.h"
#include "host/fs/files.h"
#include "host/fs/untrusted_file.h"
#include "host/parser/plist_limits.h"
#include "host/parser/xml_decoding.h"

namespace host {
namespace {

// The functions of libplist the helper uses.
// clang-format off
#define QUON_LIBPLIST_FUNCTIONS(X)                                                              \
  X(plist_from_memory) X(plist_free) X(plist_get_node_type) X(plist_dict_get_item)              \
  X(plist_dict_set_item) X(plist_array_get_size) X(plist_array_get_item) X(plist_dict_new_iter) \
  X(plist_dict_next_item) X(plist_get_string_ptr) X(plist_new_bool) X(plist_to_xml)             \
  X(plist_to_xml_free) X(plist_dict_get_size) X(plist_get_data_ptr) X(plist_get_bool_val)       \
  X(plist_get_uint_val) X(plist_get_real_val) X(plist_get_date_val) X(plist_get_uid_val)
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

bool isBinary(std::string_view bytes) { return bytes.starts_with("bplist00"); }

// The whole regular file at `path`, whose last name is no link; empty when it holds more than
// `limit` bytes or changes while it is read.
std::optional<std::string> readUnlinkedFile(const char* path, std::size_t limit) {
  RegularFile file;
  if (openRegularFile(path, file) != 0 || file.size > limit) return std::nullopt;
  std::string bytes(file.size, '\0');
  if (!readExactly(file.fd, bytes.data(), bytes.size()) || !atEndOfFile(file.fd)) {
    return std::nullopt;
  }
  return bytes;
}

PlistPtr parseBytes(std::string_view bytes) {
  plist_t root = nullptr;
  lib().plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  return PlistPtr(root);
}

// Calls `visit(key, value)` for every entry of a dictionary, until it answers false; false then.
template <class Visit>
bool eachEntry(plist_t dict, Visit&& visit) {
  plist_dict_iter raw = nullptr;
  lib().plist_dict_new_iter(dict, &raw);
  const DictIter it(raw);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    lib().plist_dict_next_item(dict, it.get(), &key, &value);
    const Unique<char, std::free> owned(key);
    if (value == nullptr) return true;
    if (!visit(std::string_view(key != nullptr ? key : ""), value)) return false;
  }
}

uint64_t payloadOf(plist_t node) {
  uint64_t length = 0;
  if (lib().plist_get_node_type(node) == PLIST_STRING)
    (void)lib().plist_get_string_ptr(node, &length);
  if (lib().plist_get_node_type(node) == PLIST_DATA) (void)lib().plist_get_data_ptr(node, &length);
  return length;
}

// Whether the list has one meaning and keeps its size: no dictionary holds a key twice (the
// binary format can; two "Disabled" values, and a rewrite would set one and keep the other),
// and its strings, keys and data add up to at most kMaxPlistPayload bytes.
bool isSound(plist_t root) {
  std::vector<plist_t> pending{root};
  uint64_t payload = 0;
  while (!pending.empty()) {
    const plist_t node = pending.back();
    pending.pop_back();
    payload += payloadOf(node);
    if (lib().plist_get_node_type(node) == PLIST_ARRAY) {
      const uint32_t size = lib().plist_array_get_size(node);
      for (uint32_t i = 0; i < size; ++i) pending.push_back(lib().plist_array_get_item(node, i));
    } else if (lib().plist_get_node_type(node) == PLIST_DICT) {
      std::set<std::string, std::less<>> keys;
      const bool distinct = eachEntry(node, [&](std::string_view key, plist_t value) {
        payload += key.size();
        pending.push_back(value);
        return keys.emplace(key).second;
      });
      if (!distinct) return false;
    }
    if (payload > kMaxPlistPayload) return false;
  }
  return true;
}

// Whether two values that are no containers are equal as an XML list holds them: dates to the
// second, reals by value (NaN equal to NaN).
bool sameLeaf(plist_t a, plist_t b) {
  uint64_t lengthA = 0, lengthB = 0;
  switch (lib().plist_get_node_type(a)) {
    case PLIST_BOOLEAN: {
      uint8_t x = 0, y = 0;
      lib().plist_get_bool_val(a, &x);
      lib().plist_get_bool_val(b, &y);
      return (x != 0) == (y != 0);
    }
    case PLIST_UINT: {
      uint64_t x = 0, y = 0;
      lib().plist_get_uint_val(a, &x);
      lib().plist_get_uint_val(b, &y);
      return x == y;
    }
    case PLIST_UID: {
      uint64_t x = 0, y = 0;
      lib().plist_get_uid_val(a, &x);
      lib().plist_get_uid_val(b, &y);
      return x == y;
    }
    case PLIST_REAL: {
      double x = 0, y = 0;
      lib().plist_get_real_val(a, &x);
      lib().plist_get_real_val(b, &y);
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case PLIST_DATE: {
      int32_t secondsA = 0, secondsB = 0, micro = 0;
      lib().plist_get_date_val(a, &secondsA, &micro);
      lib().plist_get_date_val(b, &secondsB, &micro);
      return secondsA == secondsB;
    }
    case PLIST_STRING: {
      const char* x = lib().plist_get_string_ptr(a, &lengthA);
      const char* y = lib().plist_get_string_ptr(b, &lengthB);
      return lengthA == lengthB && (lengthA == 0 || std::memcmp(x, y, lengthA) == 0);
    }
    case PLIST_DATA: {
      const char* x = lib().plist_get_data_ptr(a, &lengthA);
      const char* y = lib().plist_get_data_ptr(b, &lengthB);
      return lengthA == lengthB && (lengthA == 0 || std::memcmp(x, y, lengthA) == 0);
    }
    default:
      return false;  // nothing else belongs in a list a rewrite may replace
  }
}

// Whether two lists hold the same values: dictionaries by key, arrays in order.
bool sameValues(plist_t a, plist_t b) {
  std::vector<std::pair<plist_t, plist_t>> pending{{a, b}};
  while (!pending.empty()) {
    const plist_t x = pending.back().first;
    const plist_t y = pending.back().second;
    pending.pop_back();
    const plist_type type = lib().plist_get_node_type(x);
    if (y == nullptr || type != lib().plist_get_node_type(y)) return false;
    if (type == PLIST_ARRAY) {
      const uint32_t size = lib().plist_array_get_size(x);
      if (size != lib().plist_array_get_size(y)) return false;
      for (uint32_t i = 0; i < size; ++i) {
        pending.emplace_back(lib().plist_array_get_item(x, i), lib().plist_array_get_item(y, i));
      }
    } else if (type == PLIST_DICT) {
      if (lib().plist_dict_get_size(x) != lib().plist_dict_get_size(y)) return false;
      (void)eachEntry(x, [&](std::string_view key, plist_t value) {
        pending.emplace_back(value, lib().plist_dict_get_item(y, std::string(key).c_str()));
        return true;
      });
    } else if (!sameLeaf(x, y)) {
      return false;
    }
  }
  return true;
}

// The XML libplist writes for a list, kept only when it is a faithful rewrite: libplist writes
// control characters as they are, which no XML reader takes back, and a value it cannot write
// exactly would come back changed.
class Xml {
 public:
  explicit Xml(plist_t root) {
    char* raw = nullptr;
    lib().plist_to_xml(root, &raw, &length_);
    text_.reset(raw);
    if (text_ && view().find('\r') != std::string_view::npos) escapeCarriageReturns();
  }
  [[nodiscard]] bool valid() const { return text_ != nullptr; }
  [[nodiscard]] std::string_view view() const {
    return escaped_ ? std::string_view(*escaped_) : std::string_view(text_.get(), length_);
  }

 private:
  // libplist writes a carriage return as it is, which an XML reader takes for a line feed; a
  // character reference keeps it. Only values hold one: libplist's own layout has none.
  void escapeCarriageReturns() {
    std::string out;
    for (char c : view()) {
      if (c == '\r') {
        out += "&#13;";
      } else {
        out += c;
      }
    }
    escaped_ = std::move(out);
  }

  XmlText text_;
  uint32_t length_ = 0;
  std::optional<std::string> escaped_;
};

// The rewrite of a list, when it is faithful: only characters XML allows, and parsed back, the
// same values.
std::optional<Xml> faithfulXml(plist_t root) {
  std::optional<Xml> xml(std::in_place, root);
  if (!xml->valid() || xml->view().size() > kMaxPlistBytes || !isXmlText(xml->view())) {
    return std::nullopt;
  }
  const PlistPtr back = parseBytes(xml->view());
  if (!back || !sameValues(root, back.get())) return std::nullopt;
  return xml;
}

std::optional<PlistValue> valueOf(plist_t node);

std::optional<PlistValue> dictionaryOf(plist_t node) {
  PlistDictionary entries;
  bool exact = true;
  (void)eachEntry(node, [&](std::string_view key, plist_t item) {
    std::optional<PlistValue> value = valueOf(item);
    exact = value.has_value();
    if (exact) entries.emplace_back(std::string(key), std::move(*value));
    return exact;
  });
  if (!exact) return std::nullopt;
  return PlistValue{std::move(entries)};
}

std::optional<PlistValue> arrayOf(plist_t node) {
  PlistArray items;
  const uint32_t size = lib().plist_array_get_size(node);
  items.reserve(size);
  for (uint32_t i = 0; i < size; ++i) {
    std::optional<PlistValue> value = valueOf(lib().plist_array_get_item(node, i));
    if (!value) return std::nullopt;
    items.push_back(std::move(*value));
  }
  return PlistValue{std::move(items)};
}

// Seconds since 2001, rounded down: libplist keeps whole seconds and microseconds, both
// rounded toward zero.
PlistDate dateOf(plist_t node) {
  int32_t seconds = 0, micro = 0;
  lib().plist_get_date_val(node, &seconds, &micro);
  return {int64_t{seconds} - (micro < 0 ? 1 : 0)};
}

// A list is at most kMaxPlistDepth levels deep, so the recursion is bounded.
std::optional<PlistValue> valueOf(plist_t node) {
  uint64_t length = 0;
  switch (lib().plist_get_node_type(node)) {
    case PLIST_DICT:
      return dictionaryOf(node);
    case PLIST_ARRAY:
      return arrayOf(node);
    case PLIST_STRING: {
      const char* text = lib().plist_get_string_ptr(node, &length);
      return PlistValue{std::string(text != nullptr ? text : "", length)};
    }
    case PLIST_DATA: {
      const char* bytes = lib().plist_get_data_ptr(node, &length);
      return PlistValue{PlistData{std::string(bytes != nullptr ? bytes : "", length)}};
    }
    case PLIST_BOOLEAN: {
      uint8_t on = 0;
      lib().plist_get_bool_val(node, &on);
      return PlistValue{on != 0};
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      lib().plist_get_uint_val(node, &v);
      if (v > uint64_t{INT64_MAX}) return std::nullopt;
      return PlistValue{PlistInteger{false, v}};
    }
    case PLIST_REAL: {
      double v = 0;
      lib().plist_get_real_val(node, &v);
      return PlistValue{v};
    }
    case PLIST_DATE:
      return PlistValue{dateOf(node)};
    default:
      return std::nullopt;
  }
}

// Calls `visit(text)` for every string of the array under `key` of `dict`, in order, until it
// answers false.
template <class Visit>
void eachArrayString(plist_t dict, const char* key, Visit&& visit) {
  if (dict == nullptr) return;
  const plist_t array = lib().plist_dict_get_item(dict, key);
  if (array == nullptr || lib().plist_get_node_type(array) != PLIST_ARRAY) return;
  const uint32_t size = lib().plist_array_get_size(array);
  for (uint32_t i = 0; i < size; ++i) {
    const plist_t item = lib().plist_array_get_item(array, i);
    if (lib().plist_get_node_type(item) != PLIST_STRING) continue;
    uint64_t length = 0;
    const char* text = lib().plist_get_string_ptr(item, &length);
    if (text != nullptr && !visit(std::string_view(text, length))) return;
  }
}

}  // namespace

void PlistFree::operator()(plist_t node) const { lib().plist_free(node); }

bool loadLibplist() { return libplist() != nullptr; }

std::optional<std::string> readListFile(const char* path, AtLink atLink) {
  return atLink == AtLink::follow ? readFile(path, kMaxPlistBytes)
                                  : readUnlinkedFile(path, kMaxPlistBytes);
}

Plist Plist::readDictionary(const char* path, AtLink atLink) {
  std::optional<std::string> bytes = readListFile(path, atLink);
  return bytes ? parse(std::move(*bytes)) : Plist();
}

Plist Plist::fromBytes(std::string_view bytes) { return parse(std::string(bytes)); }

Plist Plist::fromOwnedBytes(std::string bytes) { return parse(std::move(bytes)); }

Plist Plist::parse(std::string bytes) {
  if (bytes.empty() || libplist() == nullptr) return Plist();
  if (!isBinary(bytes)) {
    std::optional<std::string> text = decodeXml(std::move(bytes), kMaxPlistBytes);
    if (!text) return Plist();
    bytes = std::move(*text);
  }
  if (!withinPlistLimits(bytes)) return Plist();
  PlistPtr root = parseBytes(bytes);
  bytes = std::string();  // the text is not needed beside the values it became
  if (!root || lib().plist_get_node_type(root.get()) != PLIST_DICT) return Plist();
  if (!isSound(root.get())) return Plist();
  return Plist(root.release());
}

bool Plist::arrayHasString(const char* key, std::string_view value) const {
  bool found = false;
  eachArrayString(root_.get(), key, [&](std::string_view text) {
    found = text == value;
    return !found;
  });
  return found;
}

std::vector<std::string> Plist::arrayStrings(const char* key) const {
  std::vector<std::string> strings;
  eachArrayString(root_.get(), key, [&](std::string_view text) {
    strings.emplace_back(text);
    return true;
  });
  return strings;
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

std::optional<bool> Plist::boolean(const char* key) const {
  if (!root_) return std::nullopt;
  const plist_t item = lib().plist_dict_get_item(root_.get(), key);
  if (item == nullptr || lib().plist_get_node_type(item) != PLIST_BOOLEAN) return std::nullopt;
  uint8_t value = 0;
  lib().plist_get_bool_val(item, &value);
  return value != 0;
}

std::optional<PlistDictionary> Plist::dictionary() const {
  if (!root_) return std::nullopt;
  std::optional<PlistValue> top = dictionaryOf(root_.get());
  if (!top) return std::nullopt;
  return std::get<PlistDictionary>(std::move(top->value));
}

void Plist::setBool(const char* key, bool value) {
  if (root_) lib().plist_dict_set_item(root_.get(), key, lib().plist_new_bool(value ? 1 : 0));
}

std::optional<std::string> Plist::toXml() const {
  if (!root_) return std::nullopt;
  const std::optional<Xml> xml = faithfulXml(root_.get());
  if (!xml) return std::nullopt;
  return std::string(xml->view());
}

void Plist::writeTo(const char* path, Mode mode) const {
  if (!root_) return;
  if (const std::optional<Xml> xml = faithfulXml(root_.get())) {
    (void)writeFileAtomically(path, xml->view(), mode);
  }
}

}  // namespace host
