#include "host/parser/plist.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "host/base/library_functions.h"
#include "host/base/unique.h"
#include "host/fs/files.h"
#include "host/fs/untrusted_file.h"
#include "host/parser/independent_reading.h"
#include "host/parser/plist_limits.h"
#include "host/parser/xml_decoding.h"
#include "host/parser/xml_list.h"

namespace host {
namespace {

// The functions of libplist the helper uses.
// clang-format off
#define QUON_LIBPLIST_FUNCTIONS(X)                                                              \
  X(plist_from_memory) X(plist_free) X(plist_get_node_type) X(plist_dict_get_item)              \
  X(plist_dict_set_item) X(plist_array_get_size) X(plist_array_get_item) X(plist_dict_new_iter) \
  X(plist_dict_next_item) X(plist_get_string_ptr) X(plist_new_bool) X(plist_to_xml)             \
  X(plist_to_xml_free) X(plist_dict_get_size) X(plist_get_data_ptr) X(plist_get_bool_val)       \
  X(plist_get_uint_val) X(plist_get_real_val) X(plist_get_date_val) X(plist_new_dict)          \
  X(plist_new_array) X(plist_array_append_item) X(plist_new_string) X(plist_new_uint)           \
  X(plist_new_real) X(plist_new_date) X(plist_new_data)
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

// Whether two lists hold the same values as an XML list holds them: reals by value (NaN
// equal to NaN), dates (already whole seconds) and everything else exactly, entries in order.
bool sameValues(const PlistValue& a, const PlistValue& b);

// Nesting is at most kMaxPlistDepth levels, so the recursion is bounded.
bool sameValues(const PlistValue& a, const PlistValue& b) {
  if (a.value.index() != b.value.index()) return false;
  if (const auto* d = std::get_if<PlistDictionary>(&a.value)) {
    return sameListValues(*d, std::get<PlistDictionary>(b.value));
  }
  if (const auto* items = std::get_if<PlistArray>(&a.value)) {
    const PlistArray& other = std::get<PlistArray>(b.value);
    return std::equal(items->begin(), items->end(), other.begin(), other.end(),
                      [](const PlistValue& x, const PlistValue& y) { return sameValues(x, y); });
  }
  if (const auto* real = std::get_if<double>(&a.value)) {
    const double other = std::get<double>(b.value);
    return *real == other || (std::isnan(*real) && std::isnan(other));
  }
  return a == b;
}

// --- Writing: the values as libplist nodes, which libplist writes as XML. ---

PlistPtr nodeOf(const PlistValue& value);

// libplist keeps an integer above 2^63 - 1 apart from a negative one only when it read it
// itself: it is read from its own XML.
PlistPtr largeIntegerNode(std::uint64_t magnitude) {
  const std::string xml =
      "<plist version=\"1.0\"><integer>" + std::to_string(magnitude) + "</integer></plist>";
  return parseBytes(xml);
}

PlistPtr integerNode(const PlistInteger& n) {
  if (!n.negative && n.magnitude > std::uint64_t{INT64_MAX}) return largeIntegerNode(n.magnitude);
  return PlistPtr(lib().plist_new_uint(n.negative ? ~n.magnitude + 1 : n.magnitude));
}

// libplist holds a date as 32-bit seconds since 2001; a date it cannot hold has no node.
PlistPtr dateNode(const PlistDate& date) {
  if (date.seconds < INT32_MIN || date.seconds > INT32_MAX) return nullptr;
  return PlistPtr(lib().plist_new_date(static_cast<int32_t>(date.seconds), 0));
}

PlistPtr containerNode(const PlistValue& value) {
  if (const auto* d = std::get_if<PlistDictionary>(&value.value)) {
    PlistPtr node(lib().plist_new_dict());
    for (const auto& [key, item] : *d) {
      PlistPtr child = nodeOf(item);
      if (!child || key.find('\0') != std::string::npos) return nullptr;
      lib().plist_dict_set_item(node.get(), key.c_str(), child.release());
    }
    return node;
  }
  PlistPtr node(lib().plist_new_array());
  for (const PlistValue& item : std::get<PlistArray>(value.value)) {
    PlistPtr child = nodeOf(item);
    if (!child) return nullptr;
    lib().plist_array_append_item(node.get(), child.release());
  }
  return node;
}

// Nothing for a value libplist cannot write as it is. Bounded by the list's depth.
PlistPtr nodeOf(const PlistValue& value) {
  if (const auto* s = std::get_if<std::string>(&value.value)) {
    if (s->find('\0') != std::string::npos) return nullptr;
    return PlistPtr(lib().plist_new_string(s->c_str()));
  }
  if (const auto* n = std::get_if<PlistInteger>(&value.value)) return integerNode(*n);
  if (const auto* r = std::get_if<double>(&value.value)) return PlistPtr(lib().plist_new_real(*r));
  if (const auto* b = std::get_if<bool>(&value.value)) {
    return PlistPtr(lib().plist_new_bool(*b ? 1 : 0));
  }
  if (const auto* date = std::get_if<PlistDate>(&value.value)) return dateNode(*date);
  if (const auto* data = std::get_if<PlistData>(&value.value)) {
    return PlistPtr(lib().plist_new_data(data->bytes.data(), data->bytes.size()));
  }
  return containerNode(value);
}

// The XML libplist writes for a list, kept only when it is a faithful rewrite: libplist writes
// control characters as they are, which no XML reader takes back, and a value it cannot write
// exactly would come back changed.
class Xml {
 public:
  explicit Xml(const PlistDictionary& dictionary) {
    const PlistPtr root = nodeOf(PlistValue{dictionary});
    if (!root) return;
    char* raw = nullptr;
    lib().plist_to_xml(root.get(), &raw, &length_);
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

// The rewrite of a list, when it is faithful: only characters XML allows, and read back, the
// same values.
std::optional<Xml> faithfulXml(const PlistDictionary& dictionary) {
  std::optional<Xml> xml(std::in_place, dictionary);
  if (!xml->valid() || xml->view().size() > kMaxPlistBytes || !isXmlText(xml->view())) {
    return std::nullopt;
  }
  const std::optional<XmlList> back = readXmlList(xml->view(), kMaxPlistNodes + 2);
  if (!back || !back->faithful || !sameListValues(dictionary, back->dictionary))
    return std::nullopt;
  return xml;
}

// --- Binary lists, read by libplist and taken over as plain values. ---

std::optional<PlistValue> valueOf(plist_t node, bool& exact);

std::optional<PlistValue> dictionaryOf(plist_t node, bool& exact) {
  PlistDictionary entries;
  bool known = true;
  (void)eachEntry(node, [&](std::string_view key, plist_t item) {
    std::optional<PlistValue> value = valueOf(item, exact);
    known = value.has_value();
    if (known) entries.emplace_back(std::string(key), std::move(*value));
    return known;
  });
  if (!known) return std::nullopt;
  return PlistValue{std::move(entries)};
}

std::optional<PlistValue> arrayOf(plist_t node, bool& exact) {
  PlistArray items;
  const uint32_t size = lib().plist_array_get_size(node);
  items.reserve(size);
  for (uint32_t i = 0; i < size; ++i) {
    std::optional<PlistValue> value = valueOf(lib().plist_array_get_item(node, i), exact);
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

// A binary integer of up to 8 bytes is signed; one of 16 bytes (which the limits let through
// only below 2^64) is not, and libplist hands both out alike. Its XML tells them apart.
PlistInteger integerOf(plist_t node, bool& exact) {
  uint64_t v = 0;
  lib().plist_get_uint_val(node, &v);
  if (v <= uint64_t{INT64_MAX}) return {false, v};
  char* raw = nullptr;
  uint32_t length = 0;
  lib().plist_to_xml(node, &raw, &length);
  const XmlText xml(raw);
  if (!xml) exact = false;
  const bool negative =
      xml && std::string_view(xml.get(), length).find("<integer>-") != std::string_view::npos;
  return negative ? PlistInteger{true, ~v + 1} : PlistInteger{false, v};
}

// A list is at most kMaxPlistDepth levels deep, so the recursion is bounded.
std::optional<PlistValue> valueOf(plist_t node, bool& exact) {
  uint64_t length = 0;
  switch (lib().plist_get_node_type(node)) {
    case PLIST_DICT:
      return dictionaryOf(node, exact);
    case PLIST_ARRAY:
      return arrayOf(node, exact);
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
    case PLIST_UINT:
      return PlistValue{integerOf(node, exact)};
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

// The top-level dictionary of a binary list.
std::optional<XmlList> readBinaryList(std::string_view bytes) {
  if (!withinPlistLimits(bytes)) return std::nullopt;
  PlistPtr root = parseBytes(bytes);
  if (!root || lib().plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  if (!isSound(root.get())) return std::nullopt;
  bool exact = true;
  std::optional<PlistValue> top = dictionaryOf(root.get(), exact);
  if (!top) return std::nullopt;
  return XmlList{std::get<PlistDictionary>(std::move(top->value)), exact};
}

const PlistValue* valueNamed(const PlistDictionary& d, std::string_view key) {
  for (const auto& [k, v] : d) {
    if (k == key) return &v;
  }
  return nullptr;
}

template <class T>
const T* valueNamedAs(const std::optional<PlistDictionary>& d, const char* key) {
  const PlistValue* v = d ? valueNamed(*d, key) : nullptr;
  return v != nullptr ? std::get_if<T>(&v->value) : nullptr;
}

}  // namespace

bool sameListValues(const PlistDictionary& a, const PlistDictionary& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.first == y.first && sameValues(x.second, y.second);
  });
}

void PlistFree::operator()(plist_t node) const { lib().plist_free(node); }

bool loadLibplist() { return libplist() != nullptr; }

std::optional<std::string> readListFile(const char* path, AtLink atLink) {
  return atLink == AtLink::follow ? readFile(path, kMaxPlistBytes)
                                  : readUnlinkedFile(path, kMaxPlistBytes);
}

Plist Plist::fromOwnedBytes(std::string bytes) { return parse(std::move(bytes)); }

Plist Plist::parse(std::string bytes) {
  if (bytes.empty() || libplist() == nullptr) return Plist();
  std::optional<XmlList> list;
  std::string original;
  const bool binary = isBinary(bytes);
  if (binary) {
    list = readBinaryList(bytes);
  } else {
    std::optional<std::string> text = decodeXml(std::move(bytes), kMaxPlistBytes);
    if (text) list = readXmlList(*text);
    if (list) original = std::move(*text);
  }
  if (!list) return Plist();
  Plist out;
  out.root_ = std::move(list->dictionary);
  out.faithful_ = list->faithful;
  out.original_ = std::move(original);
  if (binary) out.agrees_ = true;
  return out;
}

std::vector<std::string> Plist::arrayStrings(const char* key) const {
  std::vector<std::string> strings;
  if (const auto* array = valueNamedAs<PlistArray>(root_, key)) {
    for (const PlistValue& item : *array) {
      if (const auto* text = std::get_if<std::string>(&item.value)) strings.push_back(*text);
    }
  }
  return strings;
}

std::optional<std::string> Plist::stringValue(const char* key) const {
  const auto* text = valueNamedAs<std::string>(root_, key);
  if (text == nullptr) return std::nullopt;
  return *text;
}

std::optional<bool> Plist::booleanValue(const char* key) const {
  const bool* value = valueNamedAs<bool>(root_, key);
  if (value == nullptr) return std::nullopt;
  return *value;
}

std::optional<PlistDictionary> Plist::dictionary() const {
  if (!faithful_) return std::nullopt;
  return root_;
}

bool Plist::agreesWithOriginal() {
  if (!agrees_) {
    const std::optional<PlistDictionary> second =
        root_ ? readListIndependently(original_) : std::nullopt;
    agrees_ = second && sameListValues(*root_, *second);
    std::string().swap(original_);
  }
  return *agrees_;
}

void Plist::setBool(const char* key, bool value) {
  if (!root_) return;
  // Compared before the first change, while the values are still the original's.
  (void)agreesWithOriginal();
  for (auto& [k, v] : *root_) {
    if (k == key) {
      v.value = value;
      return;
    }
  }
  root_->emplace_back(key, PlistValue{value});
}

std::optional<std::string> Plist::toXml() {
  if (!root_ || !faithful_ || !agreesWithOriginal()) return std::nullopt;
  const std::optional<Xml> xml = faithfulXml(*root_);
  if (!xml) return std::nullopt;
  return std::string(xml->view());
}

}  // namespace host
