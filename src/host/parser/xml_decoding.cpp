#include "host/parser/xml_decoding.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "host/base/utf8.h"

namespace host {
namespace {

using namespace std::string_view_literals;

struct Layout {
  std::string_view bytes;
  const char* encoding;
};
// Byte-order marks; UTF-32LE's begins like UTF-16LE's, so it comes first.
constexpr std::array<Layout, 5> kMarks{{
    {"\x00\x00\xFE\xFF"sv, "UTF-32BE"},
    {"\xFF\xFE\x00\x00"sv, "UTF-32LE"},
    {"\xEF\xBB\xBF"sv, "UTF-8"},
    {"\xFE\xFF"sv, "UTF-16BE"},
    {"\xFF\xFE"sv, "UTF-16LE"},
}};
// "<?xml" in the encodings whose bytes an ASCII reader cannot see it in.
constexpr std::array<Layout, 4> kUnmarked{{
    {"\0\0\0<\0\0\0?\0\0\0x\0\0\0m\0\0\0l"sv, "UTF-32BE"},
    {"<\0\0\0?\0\0\0x\0\0\0m\0\0\0l\0\0\0"sv, "UTF-32LE"},
    {"\0<\0?\0x\0m\0l"sv, "UTF-16BE"},
    {"<\0?\0x\0m\0l\0"sv, "UTF-16LE"},
}};

struct Alias {
  std::string_view declared;
  const char* iconvName;
};
// Names lists are declared with that glibc's iconv knows under another name.
constexpr std::array<Alias, 3> kAliases{{
    {"macintosh", "MACINTOSH"},
    {"MacRoman", "MACINTOSH"},
    {"x-mac-roman", "MACINTOSH"},
}};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// XML's EncName: a letter, then letters, digits, '.', '_' and '-'. It also keeps out what
// iconv would read as options ("UTF-8//IGNORE" would drop the bytes that do not decode).
bool isEncodingName(std::string_view name) {
  if (name.empty() || !isLetter(name[0])) return false;
  for (char c : name) {
    if (!isLetter(c) && !isDigit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

struct Span {
  std::size_t at = 0;
  std::size_t size = 0;
};

// Where the value of the declaration's encoding stands, when the text begins with a
// declaration that has one. A declaration that does not parse declares nothing.
std::optional<Span> declaredEncoding(std::string_view text) {
  if (!text.starts_with("<?xml") || text.size() < 6 || !isSpace(text[5])) return std::nullopt;
  const std::size_t end = text.find("?>");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view decl = text.substr(0, end);
  std::size_t i = 5;
  for (;;) {
    while (i < decl.size() && isSpace(decl[i])) ++i;
    const std::size_t nameAt = i;
    while (i < decl.size() && isLetter(decl[i])) ++i;
    const std::string_view name = decl.substr(nameAt, i - nameAt);
    while (i < decl.size() && isSpace(decl[i])) ++i;
    if (name.empty() || i >= decl.size() || decl[i] != '=') return std::nullopt;
    ++i;
    while (i < decl.size() && isSpace(decl[i])) ++i;
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return std::nullopt;
    const std::size_t valueAt = i + 1;
    const std::size_t close = decl.find(decl[i], valueAt);
    if (close == std::string_view::npos) return std::nullopt;
    if (name == "encoding") return Span{valueAt, close - valueAt};
    i = close + 1;
  }
}

bool namesUtf8(std::string_view name) {
  return equalsIgnoringCase(name, "UTF-8") || equalsIgnoringCase(name, "UTF8");
}

// The converters to UTF-8 opened so far, each kept open until the process ends: glibc loads a
// converter's module from disk on iconv_open and unloads it on iconv_close, and a confined
// process could no longer load one. Once frozen, nothing more is opened. One converter serves
// one decoding at a time, as in the single-threaded helper.
class Converters {
 public:
  // Never destroyed: the converters are in use until the very end.
  static Converters& instance() {
    static Converters* const converters = new Converters;
    return *converters;
  }
  Converters(const Converters&) = delete;
  Converters& operator=(const Converters&) = delete;

  // The converter from `encoding`, opened now where it is not yet; empty when it is unknown.
  std::optional<iconv_t> converterFrom(std::string_view encoding) {
    for (const Entry& e : open_) {
      if (equalsIgnoringCase(e.encoding, encoding)) return e.cd;
    }
    if (frozen_) return std::nullopt;
    const iconv_t cd = ::iconv_open("UTF-8", std::string(encoding).c_str());
    if (cd == kNone) return std::nullopt;
    open_.push_back({std::string(encoding), cd});
    return cd;
  }
  void freeze() { frozen_ = true; }
  [[nodiscard]] std::size_t count() const { return open_.size(); }

  static inline const iconv_t kNone =
      reinterpret_cast<iconv_t>(-1);  // NOLINT(performance-no-int-to-ptr)

 private:
  Converters() = default;
  struct Entry {
    std::string encoding;
    iconv_t cd;
  };
  std::vector<Entry> open_;
  bool frozen_ = false;
};

// The converter from one encoding to UTF-8, in its initial state.
class Converter {
 public:
  explicit Converter(const char* from)
      : cd_(Converters::instance().converterFrom(from).value_or(Converters::kNone)) {
    if (valid()) toInitialState();
  }
  [[nodiscard]] bool valid() const { return cd_ != Converters::kNone; }
  // iconv(3): 0 when all input was taken, else errno (E2BIG: the output is full).
  int convertSome(std::string_view& in, char*& out, std::size_t& outLeft) const {
    char* inPtr = const_cast<char*>(in.data());  // iconv's signature; it only reads
    std::size_t inLeft = in.size();
    const std::size_t rc = ::iconv(cd_, in.empty() ? nullptr : &inPtr, &inLeft, &out, &outLeft);
    const int error = rc == static_cast<std::size_t>(-1) ? errno : 0;
    in.remove_prefix(in.size() - inLeft);
    return error;
  }
  void toInitialState() const { (void)::iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

 private:
  iconv_t cd_;
};

// Whether every byte is a character of its own, or one the encoding leaves undefined: no byte
// begins a longer sequence or only shifts a state.
bool isSingleByte(const char* encoding) {
  const Converter cd(encoding);
  if (!cd.valid()) return false;
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    std::string_view in(&byte, 1);
    std::array<char, 16> buffer{};
    char* out = buffer.data();
    std::size_t outLeft = buffer.size();
    cd.toInitialState();
    const int error = cd.convertSome(in, out, outLeft);
    if (error == EILSEQ) continue;
    if (error != 0) return false;
    std::string_view none;
    if (cd.convertSome(none, out, outLeft) != 0 || out == buffer.data()) return false;
  }
  return true;
}

// The UTF-8 of a character below U+0100.
std::string_view latin1(unsigned char byte, std::array<char, 2>& out) {
  if (byte < 0x80) {
    out[0] = static_cast<char>(byte);
    return {out.data(), 1};
  }
  out[0] = static_cast<char>(0xC0 | (byte >> 6));
  out[1] = static_cast<char>(0x80 | (byte & 0x3F));
  return {out.data(), 2};
}

// Hands the UTF-8 form of `in` to `sink` piece by piece; false when a byte does not decode, the
// input ends inside a character, or the sink refuses a piece.
template <class Sink>
bool convert(const char* encoding, std::string_view in, bool singleByte, Sink&& sink) {
  const Converter cd(encoding);
  if (!cd.valid()) return false;
  std::array<char, 65536> buffer;
  for (bool flushed = false; !flushed;) {
    char* out = buffer.data();
    std::size_t outLeft = buffer.size();
    flushed = in.empty();  // with no input left, the call writes what a state still holds
    const int error = cd.convertSome(in, out, outLeft);
    if (!sink(std::string_view(buffer.data(), static_cast<std::size_t>(out - buffer.data())))) {
      return false;
    }
    if (error == E2BIG) {
      flushed = false;
    } else if (error == EILSEQ && singleByte) {
      std::array<char, 2> character{};
      if (!sink(latin1(static_cast<unsigned char>(in.front()), character))) return false;
      in.remove_prefix(1);
      flushed = false;
    } else if (error != 0) {
      return false;
    }
  }
  return true;
}

// `in` converted to UTF-8, when it decodes to at most `limit` bytes. The size is found first,
// so the text takes no more memory than it needs.
std::optional<std::string> transcode(const char* encoding, std::string_view in, bool singleByte,
                                     std::size_t limit) {
  std::size_t size = 0;
  const bool fits = convert(encoding, in, singleByte, [&](std::string_view piece) {
    size += piece.size();
    return size <= limit;
  });
  if (!fits) return std::nullopt;
  std::string text;
  text.reserve(size);
  if (!convert(encoding, in, singleByte, [&](std::string_view piece) {
        text.append(piece);
        return true;
      })) {
    return std::nullopt;
  }
  return text;
}

// The declaration of a transcoded text names UTF-8, as its bytes now are.
void declareUtf8(std::string& text) {
  const std::optional<Span> value = declaredEncoding(text);
  if (value &&
      !equalsIgnoringCase(std::string_view(text).substr(value->at, value->size), "UTF-8")) {
    text.replace(value->at, value->size, "UTF-8");
  }
}

// An XML reader sees every line end as a line feed: "\r\n" and a lone "\r" alike.
void normalizeLineEnds(std::string& text) {
  if (text.find('\r') == std::string::npos) return;
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      text[out++] = text[i];
      continue;
    }
    text[out++] = '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  text.resize(out);
}

// The code point at `i` of valid UTF-8, and the position after it.
char32_t codePoint(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i++]);
  if (lead < 0x80) return lead;
  const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  char32_t value = lead & (0x3F >> extra);
  for (int k = 0; k < extra; ++k)
    value = (value << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  return value;
}

}  // namespace

std::optional<XmlEncoding> xmlEncoding(std::string_view bytes) {
  for (const Layout& mark : kMarks) {
    if (bytes.starts_with(mark.bytes)) return XmlEncoding{mark.encoding, mark.bytes.size(), true};
  }
  for (const Layout& layout : kUnmarked) {
    if (bytes.starts_with(layout.bytes)) return XmlEncoding{layout.encoding, 0, true};
  }
  const std::optional<Span> value = declaredEncoding(bytes);
  if (!value) return XmlEncoding{"UTF-8", 0, false};
  const std::string_view name = bytes.substr(value->at, value->size);
  if (!isEncodingName(name)) return std::nullopt;
  for (const Alias& alias : kAliases) {
    if (equalsIgnoringCase(name, alias.declared)) return XmlEncoding{alias.iconvName, 0, false};
  }
  return XmlEncoding{std::string(name), 0, false};
}

bool openConverterFor(std::string_view document) {
  const std::optional<XmlEncoding> encoding = xmlEncoding(document);
  if (!encoding) return false;
  return namesUtf8(encoding->name) ||
         Converters::instance().converterFrom(encoding->name).has_value();
}

void stopOpeningConverters() { Converters::instance().freeze(); }

std::size_t openConverterCount() { return Converters::instance().count(); }

std::optional<std::string> decodeXml(std::string bytes, std::size_t limit) {
  const std::optional<XmlEncoding> encoding = xmlEncoding(bytes);
  if (!encoding) return std::nullopt;
  if (namesUtf8(encoding->name)) {
    // Already the parser's encoding: checked, and kept in place.
    bytes.erase(0, encoding->markSize);
    if (!isUtf8(bytes)) return std::nullopt;
    normalizeLineEnds(bytes);
    declareUtf8(bytes);
    if (bytes.size() > limit) return std::nullopt;
    return bytes;
  }
  const bool singleByte = !encoding->fromLayout && isSingleByte(encoding->name.c_str());
  // The limit holds for the text as the parser gets it, whose declaration may be shorter.
  std::optional<std::string> text =
      transcode(encoding->name.c_str(), std::string_view(bytes).substr(encoding->markSize),
                singleByte, limit + encoding->name.size());
  if (!text) return std::nullopt;
  normalizeLineEnds(*text);
  declareUtf8(*text);
  if (text->size() > limit) return std::nullopt;
  return text;
}

bool isXmlText(std::string_view text) {
  if (!isUtf8(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = codePoint(text, i);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    if (c == 0xFFFE || c == 0xFFFF) return false;
  }
  return true;
}

}  // namespace host
