#include "host/parser/independent_reading.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sodium.h>

#include "host/base/library_functions.h"

namespace host {
namespace {

// clang-format off
#define QUON_LIBXML2_FUNCTIONS(X)                                                              \
  X(xmlInitParser) X(xmlSetGenericErrorFunc) X(xmlReaderForMemory) X(xmlFreeTextReader)      \
  X(xmlTextReaderRead) X(xmlTextReaderNodeType) X(xmlTextReaderConstName)                     \
  X(xmlTextReaderConstValue) X(xmlTextReaderIsEmptyElement)                                   \
  X(xmlTextReaderSetStructuredErrorHandler)
QUON_LIBRARY_FUNCTIONS(Libxml2, QUON_LIBXML2_FUNCTIONS);
// clang-format on

// libxml2 reports its errors on stderr unless they are sent elsewhere; the helper prints
// nothing.
// libxml2's type for the handler is variadic.
// NOLINTNEXTLINE(cert-dcl50-cpp)
void quietGenericError(void* /*context*/, const char* /*format*/, ...) {}
void quietStructuredError(void* /*context*/, xmlErrorPtr /*error*/) {}

const Libxml2* libxml2() {
  static const Libxml2* loaded = []() -> const Libxml2* {
    const Libxml2* lib = loadFunctions<Libxml2>(QUON_LIBXML2_SONAME);
    if (lib == nullptr) return nullptr;
    // Its tables are set up here, before the parse child is made.
    lib->xmlInitParser();
    lib->xmlSetGenericErrorFunc(nullptr, quietGenericError);
    return lib;
  }();
  return loaded;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

std::optional<PlistInteger> integerFrom(std::string_view text) {
  const bool negative = text.starts_with('-');
  const std::string_view digits = negative ? text.substr(1) : text;
  if (!allDigits(digits) || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative && magnitude > (std::uint64_t{1} << 63)) return std::nullopt;
  return PlistInteger{negative && magnitude != 0, magnitude};
}

std::optional<double> realFrom(std::string_view text) {
  if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
  const bool negative = text.starts_with('-');
  std::string_view rest = (negative || text.starts_with('+')) ? text.substr(1) : text;
  if (rest == "inf" || rest == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // Decimal only: digits with an optional point, then an optional exponent.
  std::size_t i = 0;
  const auto skipDigits = [&] {
    const std::size_t from = i;
    while (i < rest.size() && isDigit(rest[i])) ++i;
    return i - from;
  };
  std::size_t digits = skipDigits();
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    digits += skipDigits();
  }
  if (digits == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    if (skipDigits() == 0) return std::nullopt;
  }
  if (i != rest.size()) return std::nullopt;
  // strtod, not from_chars, whose double reading would link libm into the helper.
  const std::string copy(rest);
  errno = 0;
  const double value = std::strtod(copy.c_str(), nullptr);
  // A number beyond a double's range has no reading here, and its list is left alone.
  if (errno == ERANGE && std::isinf(value)) return std::nullopt;
  return negative ? -value : value;
}

int fieldAt(std::string_view text, std::size_t at, std::size_t width) {
  int value = -1;
  const std::string_view field = text.substr(at, width);
  if (field.size() != width || !allDigits(field)) return -1;
  (void)std::from_chars(field.data(), field.data() + field.size(), value);
  return value;
}

// YYYY-MM-DDTHH:MM:SS[.digits]Z; the fraction only ever lies above the whole second.
std::optional<PlistDate> dateFrom(std::string_view text) {
  using namespace std::chrono;
  if (text.size() < 20 || text.substr(4, 1) != "-" || text.substr(7, 1) != "-" ||
      text.substr(10, 1) != "T" || text.substr(13, 1) != ":" || text.substr(16, 1) != ":" ||
      !text.ends_with('Z')) {
    return std::nullopt;
  }
  const std::string_view fraction = text.substr(19, text.size() - 20);
  if (!fraction.empty() && (fraction[0] != '.' || !allDigits(fraction.substr(1)))) {
    return std::nullopt;
  }
  const int y = fieldAt(text, 0, 4), mo = fieldAt(text, 5, 2), d = fieldAt(text, 8, 2);
  const int h = fieldAt(text, 11, 2), mi = fieldAt(text, 14, 2), s = fieldAt(text, 17, 2);
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  if (y < 0 || mo < 0 || d < 0 || !date.ok() || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
      s > 59) {
    return std::nullopt;
  }
  const sys_seconds at = sys_days{date} + hours{h} + minutes{mi} + seconds{s};
  const sys_seconds epoch2001 = sys_days{year{2001} / January / 1};
  return PlistDate{(at - epoch2001).count()};
}

// Base64 as libsodium reads it, whitespace ignored, with or without the padding.
std::optional<std::string> dataFrom(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  for (const int variant :
       {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING}) {
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), " \t\r\n", &length, &end, variant) == 0 &&
        end == text.data() + text.size()) {
      out.resize(length);
      return out;
    }
  }
  return std::nullopt;
}

std::optional<PlistValue> leafFrom(std::string_view name, std::string text) {
  if (name == "string") return PlistValue{std::move(text)};
  if (name == "true" || name == "false") {
    return PlistValue{name == "true"};
  }
  if (name == "integer") {
    if (const auto n = integerFrom(text)) return PlistValue{*n};
  } else if (name == "real") {
    if (const auto r = realFrom(text)) return PlistValue{*r};
  } else if (name == "date") {
    if (const auto date = dateFrom(text)) return PlistValue{*date};
  } else if (name == "data") {
    if (auto bytes = dataFrom(text)) return PlistValue{PlistData{std::move(*bytes)}};
  }
  return std::nullopt;
}

// The earlier entries of a key held twice are dropped.
void keepLastEntries(PlistDictionary& d) {
  std::unordered_map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < d.size(); ++i) last[d[i].first] = i;
  if (last.size() == d.size()) return;
  PlistDictionary kept;
  kept.reserve(last.size());
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (last.at(d[i].first) == i) kept.push_back(std::move(d[i]));
  }
  d = std::move(kept);
}

bool isLeafName(std::string_view name) {
  for (const char* leaf : {"key", "string", "integer", "real", "date", "data", "true", "false"}) {
    if (name == leaf) return true;
  }
  return false;
}

// The values, built from the reader's nodes.
class Tree {
 public:
  bool elementStarts(std::string_view name) {
    if (leaf_) return false;
    if (!rootSeen_) {
      rootSeen_ = true;
      if (name == "plist") return true;
    }
    if (top_) return false;
    if (name == "dict" || name == "array") {
      stack_.push_back({name == "dict" ? PlistValue{PlistDictionary{}} : PlistValue{PlistArray{}},
                        std::nullopt});
      return true;
    }
    if (!isLeafName(name)) return false;
    leaf_ = std::string(name);
    text_.clear();
    return true;
  }

  void textArrives(std::string_view s) {
    if (leaf_) text_ += s;
  }

  bool elementEnds(std::string_view name) {
    if (leaf_) {
      const std::string leaf = std::move(*leaf_);
      leaf_.reset();
      if (leaf == "key") return takeKey();
      std::optional<PlistValue> value = leafFrom(leaf, std::move(text_));
      return value && placeValue(std::move(*value));
    }
    if (name == "plist") return true;
    if (stack_.empty() || stack_.back().second) return false;
    PlistValue done = std::move(stack_.back().first);
    stack_.pop_back();
    if (auto* d = std::get_if<PlistDictionary>(&done.value)) keepLastEntries(*d);
    return placeValue(std::move(done));
  }

  std::optional<PlistDictionary> result() {
    if (!top_ || !stack_.empty() || leaf_) return std::nullopt;
    auto* d = std::get_if<PlistDictionary>(&top_->value);
    if (d == nullptr) return std::nullopt;
    return std::move(*d);
  }

 private:
  bool takeKey() {
    if (stack_.empty() || stack_.back().second ||
        !std::holds_alternative<PlistDictionary>(stack_.back().first.value)) {
      return false;
    }
    stack_.back().second = std::move(text_);
    return true;
  }

  bool placeValue(PlistValue value) {
    if (stack_.empty()) {
      if (top_) return false;
      top_ = std::move(value);
      return true;
    }
    auto& [container, key] = stack_.back();
    if (auto* d = std::get_if<PlistDictionary>(&container.value)) {
      if (!key) return false;
      d->emplace_back(std::move(*key), std::move(value));
      key.reset();
      return true;
    }
    std::get<PlistArray>(container.value).push_back(std::move(value));
    return true;
  }

  std::vector<std::pair<PlistValue, std::optional<std::string>>> stack_;
  std::optional<PlistValue> top_;
  std::optional<std::string> leaf_;
  std::string text_;
  bool rootSeen_ = false;
};

std::string_view viewOf(const xmlChar* s) {
  return s != nullptr ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

struct ReaderFree {
  void operator()(xmlTextReader* reader) const { libxml2()->xmlFreeTextReader(reader); }
};

}  // namespace

bool loadIndependentReader() { return libxml2() != nullptr; }

std::optional<PlistDictionary> readListIndependently(std::string_view text) {
  const Libxml2* x = libxml2();
  if (x == nullptr || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  // No network, no document type read, entities left as references (which fail below), and a
  // text node of up to the list's size.
  constexpr int kOptions =
      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE;
  const std::unique_ptr<xmlTextReader, ReaderFree> reader(x->xmlReaderForMemory(
      text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", kOptions));
  if (!reader) return std::nullopt;
  x->xmlTextReaderSetStructuredErrorHandler(reader.get(), quietStructuredError, nullptr);
  Tree tree;
  int status = 0;
  while ((status = x->xmlTextReaderRead(reader.get())) == 1) {
    bool ok = true;
    switch (x->xmlTextReaderNodeType(reader.get())) {
      case XML_READER_TYPE_ELEMENT: {
        const std::string name(viewOf(x->xmlTextReaderConstName(reader.get())));
        ok = tree.elementStarts(name);
        if (ok && x->xmlTextReaderIsEmptyElement(reader.get()) == 1) ok = tree.elementEnds(name);
        break;
      }
      case XML_READER_TYPE_END_ELEMENT:
        ok = tree.elementEnds(viewOf(x->xmlTextReaderConstName(reader.get())));
        break;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        tree.textArrives(viewOf(x->xmlTextReaderConstValue(reader.get())));
        break;
      case XML_READER_TYPE_COMMENT:
      case XML_READER_TYPE_PROCESSING_INSTRUCTION:
      case XML_READER_TYPE_DOCUMENT_TYPE:
        break;
      default:
        ok = false;  // an entity reference or declaration, among others
    }
    if (!ok) return std::nullopt;
  }
  if (status != 0) return std::nullopt;
  return tree.result();
}

}  // namespace host
