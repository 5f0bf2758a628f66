#include "host/parser/xml_list.h"

#include <expat.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/base/library_functions.h"
#include "host/parser/plist_limits.h"
#include "host/parser/plist_text.h"

namespace host {
namespace {

// clang-format off
#define QUON_LIBEXPAT_FUNCTIONS(X)                                                         \
  X(XML_ParserCreate) X(XML_ParserFree) X(XML_SetUserData) X(XML_SetElementHandler)       \
  X(XML_SetCharacterDataHandler) X(XML_SetEntityDeclHandler) X(XML_SetSkippedEntityHandler) \
  X(XML_SetExternalEntityRefHandler) X(XML_StopParser) X(XML_Parse) X(XML_SetHashSalt)
QUON_LIBRARY_FUNCTIONS(Libexpat, QUON_LIBEXPAT_FUNCTIONS);
// clang-format on

const Libexpat* libexpat() { return loadFunctions<Libexpat>(QUON_LIBEXPAT_SONAME); }

// expat would take its salt from getrandom or /dev/urandom when a parse starts, which the parse
// child may not do: it is drawn once here, before the child is made. A salt of 0 is expat's
// "draw one yourself".
unsigned long& hashSalt() {
  static unsigned long salt = 0;
  return salt;
}

bool drawHashSalt() {
  unsigned long salt = 0;
  while (salt == 0) {
    if (::getrandom(&salt, sizeof salt, 0) != static_cast<ssize_t>(sizeof salt)) return false;
  }
  hashSalt() = salt;
  return true;
}

enum class Leaf { none, key, string, integer, real, date, data, boolTrue, boolFalse };

struct LeafName {
  const char* name;
  Leaf leaf;
};
constexpr LeafName kLeaves[] = {
    {"key", Leaf::key},       {"string", Leaf::string},   {"integer", Leaf::integer},
    {"real", Leaf::real},     {"date", Leaf::date},       {"data", Leaf::data},
    {"true", Leaf::boolTrue}, {"false", Leaf::boolFalse},
};

// An open container and, in a dictionary, the key waiting for its value.
struct Open {
  PlistValue container;
  std::optional<std::string> key;
};

// Builds the values from expat's events; the first fault stops the parser.
class Builder {
 public:
  Builder(XML_Parser parser, std::size_t maxValues) : parser_(parser), maxValues_(maxValues) {}

  void elementStarts(const char* name) {
    if (leaf_ != Leaf::none) return fail();  // no element inside a leaf
    if (!seenRoot_) {
      seenRoot_ = true;
      if (std::strcmp(name, "plist") == 0) return;
    }
    if (done_ || ++values_ > maxValues_) return fail();
    if (std::strcmp(name, "dict") == 0 || std::strcmp(name, "array") == 0) {
      if (open_.size() >= kMaxPlistDepth) return fail();
      const bool dict = name[0] == 'd';
      open_.push_back({dict ? PlistValue{PlistDictionary{}} : PlistValue{PlistArray{}}, {}});
      return;
    }
    const auto* found =
        std::find_if(std::begin(kLeaves), std::end(kLeaves),
                     [name](const LeafName& l) { return std::strcmp(l.name, name) == 0; });
    if (found == std::end(kLeaves)) return fail();
    leaf_ = found->leaf;
    text_.clear();
  }

  void textArrives(const char* s, int length) {
    if (leaf_ != Leaf::none) text_.append(s, static_cast<std::size_t>(length));
  }

  void elementEnds(const char* name) {
    if (failed_) return;
    if (leaf_ != Leaf::none) return endLeaf();
    if (std::strcmp(name, "plist") == 0) return;
    // A container ends: expat has matched the tags, so the innermost one is this one.
    if (open_.empty() || open_.back().key) return fail();
    PlistValue done = std::move(open_.back().container);
    open_.pop_back();
    if (auto* d = std::get_if<PlistDictionary>(&done.value)) keepLastOfEachKey(*d);
    placeValue(std::move(done));
  }

  void fail() {
    if (failed_) return;
    failed_ = true;
    (void)libexpat()->XML_StopParser(parser_, XML_FALSE);
  }

  [[nodiscard]] std::optional<XmlList> result() {
    auto* top = std::get_if<PlistDictionary>(&top_.value);
    if (failed_ || !done_ || top == nullptr) return std::nullopt;
    return XmlList{std::move(*top), faithful_};
  }

 private:
  void endLeaf() {
    const Leaf leaf = std::exchange(leaf_, Leaf::none);
    if (leaf == Leaf::key) {
      if (open_.empty() || open_.back().key ||
          !std::holds_alternative<PlistDictionary>(open_.back().container.value)) {
        return fail();
      }
      open_.back().key = std::move(text_);
      return;
    }
    std::optional<PlistValue> value = leafValue(leaf);
    if (!value) return fail();
    placeValue(std::move(*value));
  }

  std::optional<PlistValue> leafValue(Leaf leaf) {
    switch (leaf) {
      case Leaf::string:
        return PlistValue{std::move(text_)};
      case Leaf::integer: {
        const LeafReading<PlistInteger> r = readIntegerText(text_);
        faithful_ = faithful_ && r.faithful;
        return PlistValue{r.value};
      }
      case Leaf::real: {
        const LeafReading<double> r = readRealText(text_);
        faithful_ = faithful_ && r.faithful;
        return PlistValue{r.value};
      }
      case Leaf::date: {
        const std::optional<PlistDate> date = readDateText(text_);
        if (!date) return std::nullopt;
        return PlistValue{*date};
      }
      case Leaf::data: {
        std::optional<std::string> bytes = readBase64Text(text_);
        if (!bytes) return std::nullopt;
        return PlistValue{PlistData{std::move(*bytes)}};
      }
      case Leaf::boolTrue:
      case Leaf::boolFalse:
        return PlistValue{leaf == Leaf::boolTrue};
      default:
        return std::nullopt;
    }
  }

  // Into the innermost open container, or as the list's one top-level value.
  void placeValue(PlistValue value) {
    if (open_.empty()) {
      if (done_) return fail();
      top_ = std::move(value);
      done_ = true;
      return;
    }
    Open& into = open_.back();
    if (auto* d = std::get_if<PlistDictionary>(&into.container.value)) {
      if (!into.key) return fail();
      d->emplace_back(std::move(*into.key), std::move(value));
      into.key.reset();
    } else {
      std::get<PlistArray>(into.container.value).push_back(std::move(value));
    }
  }

  // Sorting the positions keeps this linear-logarithmic for any number of keys.
  static void keepLastOfEachKey(PlistDictionary& d) {
    std::vector<std::size_t> order(d.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&d](std::size_t a, std::size_t b) { return d[a].first < d[b].first; });
    std::vector<bool> drop(d.size(), false);
    bool any = false;
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
      if (d[order[i]].first == d[order[i + 1]].first) drop[order[i]] = any = true;
    }
    if (!any) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < d.size(); ++i) {
      if (!drop[i]) d[kept++] = std::move(d[i]);
    }
    d.resize(kept);
  }

  XML_Parser parser_;
  std::size_t maxValues_;
  std::vector<Open> open_;
  PlistValue top_;
  std::string text_;
  Leaf leaf_ = Leaf::none;
  std::size_t values_ = 0;
  bool seenRoot_ = false;
  bool done_ = false;
  bool failed_ = false;
  bool faithful_ = true;
};

Builder& builderOf(void* data) { return *static_cast<Builder*>(data); }

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** /*attributes*/) {
  builderOf(data).elementStarts(name);
}
void XMLCALL onEnd(void* data, const XML_Char* name) { builderOf(data).elementEnds(name); }
void XMLCALL onText(void* data, const XML_Char* s, int length) {
  builderOf(data).textArrives(s, length);
}

void XMLCALL onEntityDeclaration(void* data, const XML_Char* /*name*/, int /*parameter*/,
                                 const XML_Char* /*value*/, int /*length*/,
                                 const XML_Char* /*base*/, const XML_Char* /*systemId*/,
                                 const XML_Char* /*publicId*/, const XML_Char* /*notation*/) {
  builderOf(data).fail();
}
// An entity that the document type's external part might declare: it is never read.
void XMLCALL onSkippedEntity(void* data, const XML_Char* /*name*/, int /*parameter*/) {
  builderOf(data).fail();
}
int XMLCALL onExternalEntity(XML_Parser /*parser*/, const XML_Char* /*context*/,
                             const XML_Char* /*base*/, const XML_Char* /*systemId*/,
                             const XML_Char* /*publicId*/) {
  return XML_STATUS_ERROR;
}

struct ParserFree {
  void operator()(XML_ParserStruct* p) const { libexpat()->XML_ParserFree(p); }
};

}  // namespace

bool loadXmlReader() { return libexpat() != nullptr && (hashSalt() != 0 || drawHashSalt()); }

std::optional<XmlList> readXmlList(std::string_view text, std::size_t values) {
  if (!loadXmlReader() || text.size() > kMaxPlistBytes) return std::nullopt;
  const Libexpat& x = *libexpat();
  const std::unique_ptr<XML_ParserStruct, ParserFree> parser(x.XML_ParserCreate("UTF-8"));
  if (!parser) return std::nullopt;
  Builder builder(parser.get(), values);
  (void)x.XML_SetHashSalt(parser.get(), hashSalt());
  x.XML_SetUserData(parser.get(), &builder);
  x.XML_SetElementHandler(parser.get(), onStart, onEnd);
  x.XML_SetCharacterDataHandler(parser.get(), onText);
  x.XML_SetEntityDeclHandler(parser.get(), onEntityDeclaration);
  x.XML_SetSkippedEntityHandler(parser.get(), onSkippedEntity);
  x.XML_SetExternalEntityRefHandler(parser.get(), onExternalEntity);
  const XML_Status status =
      x.XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
  if (status != XML_STATUS_OK) return std::nullopt;
  return builder.result();
}

}  // namespace host
