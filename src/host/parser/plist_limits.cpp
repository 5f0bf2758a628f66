#include "host/parser/plist_limits.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace host {
namespace {

// --- XML: count the nesting of start and end tags, skipping what holds no elements. ---

bool startsWith(std::string_view s, std::size_t at, std::string_view prefix) {
  return s.compare(at, prefix.size(), prefix) == 0;
}

// Position just past `end` at or after `from`, or npos.
std::size_t skipPast(std::string_view s, std::size_t from, std::string_view end) {
  const std::size_t at = s.find(end, from);
  return at == std::string_view::npos ? at : at + end.size();
}

// Position just past the '>' that ends the tag starting at `from`, quotes respected.
std::size_t tagEnd(std::string_view s, std::size_t from) {
  char quote = 0;
  for (std::size_t i = from; i < s.size(); ++i) {
    if (quote != 0) {
      if (s[i] == quote) quote = 0;
    } else if (s[i] == '"' || s[i] == '\'') {
      quote = s[i];
    } else if (s[i] == '>') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':';
}

bool xmlWithinLimits(std::string_view s) {
  // Any open element counts towards the parser's recursion; containers towards the list's
  // depth; every element but the <plist> around it is a value.
  constexpr std::size_t kMaxElements = 2 * kMaxPlistDepth;
  std::vector<bool> isContainer;
  std::size_t containers = 0;
  std::size_t values = 0;
  std::size_t i = 0;
  while ((i = s.find('<', i)) != std::string_view::npos) {
    if (startsWith(s, i, "<!--")) {
      i = skipPast(s, i + 4, "-->");
    } else if (startsWith(s, i, "<![CDATA[")) {
      i = skipPast(s, i + 9, "]]>");
    } else if (startsWith(s, i, "<!") || startsWith(s, i, "<?")) {
      i = tagEnd(s, i + 2);
    } else if (startsWith(s, i, "</")) {
      if (!isContainer.empty()) {
        containers -= isContainer.back() ? 1 : 0;
        isContainer.pop_back();
      }
      i = tagEnd(s, i + 2);
    } else {
      std::size_t nameEnd = i + 1;
      while (nameEnd < s.size() && isNameChar(s[nameEnd])) ++nameEnd;
      const std::string_view name = s.substr(i + 1, nameEnd - i - 1);
      const std::size_t end = tagEnd(s, nameEnd);
      if (end == std::string_view::npos) return true;  // unterminated: the parser rejects it
      if (name != "plist" && ++values > kMaxPlistNodes) return false;
      if (s[end - 2] != '/') {
        const bool container = name == "array" || name == "dict";
        isContainer.push_back(container);
        containers += container ? 1 : 0;
        if (containers > kMaxPlistDepth || isContainer.size() > kMaxElements) return false;
      }
      i = end;
    }
    if (i == std::string_view::npos) return true;
  }
  return true;
}

// --- Binary: walk the object graph without recursion. ---

class Bplist {
 public:
  explicit Bplist(std::string_view s) : s_(s) {}

  // Reads the trailer; false when it is inconsistent, since nothing it says can be trusted.
  bool readTrailer() {
    if (s_.size() < 8 + 32) return false;
    const std::size_t t = s_.size() - 32;
    offsetSize_ = static_cast<unsigned char>(s_[t + 6]);
    refSize_ = static_cast<unsigned char>(s_[t + 7]);
    count_ = beInt(t + 8, 8);
    top_ = beInt(t + 16, 8);
    table_ = beInt(t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
    if (count_ == 0 || top_ >= count_ || table_ < 8 || table_ > t) return false;
    return count_ <= (t - table_) / offsetSize_;
  }

  uint64_t count() const { return count_; }
  uint64_t top() const { return top_; }

  // Where a container's references stand, and how many it has (two per dictionary entry).
  struct Refs {
    std::size_t at = 0;
    uint64_t count = 0;
  };
  // The references of a container; none for any other object or a malformed one.
  Refs refs(uint64_t object) const {
    const uint64_t at = offsetOf(object);
    if (at < 8 || at >= table_) return {};
    const unsigned char marker = static_cast<unsigned char>(s_[at]);
    const unsigned kind = marker >> 4;
    if (kind != 0xA && kind != 0xC && kind != 0xD) return {};
    std::size_t pos = at + 1;
    std::optional<uint64_t> n = length(marker, pos);
    if (!n) return {};
    const uint64_t room = (table_ - pos) / refSize_;
    if (*n > (kind == 0xD ? room / 2 : room)) return {};
    return {pos, kind == 0xD ? *n * 2 : *n};
  }
  uint64_t ref(const Refs& refs, uint64_t i) const {
    return beInt(refs.at + i * refSize_, refSize_);
  }

  // The bytes a string, key or data object takes once parsed: UTF-16 strings become UTF-8.
  uint64_t payload(uint64_t object) const {
    const uint64_t at = offsetOf(object);
    if (at < 8 || at >= table_) return 0;
    const auto marker = static_cast<unsigned char>(s_[at]);
    const unsigned kind = marker >> 4;
    if (kind != 0x4 && kind != 0x5 && kind != 0x6) return 0;
    std::size_t pos = at + 1;
    const std::optional<uint64_t> n = length(marker, pos);
    if (!n) return 0;
    if (kind != 0x6) return *n;
    if (*n > (table_ - pos) / 2) return 0;  // the parser rejects it
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < *n; ++i) {
      const uint64_t unit = beInt(pos + 2 * i, 2);
      bytes += unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
    }
    return bytes;
  }

  // Whether every value survives a rewrite as XML. A 16-byte integer holds values above
  // INT64_MAX in its low half; the parser drops the high half, so any other value would
  // change. A UID (binary only) would come back as a dictionary. XML cannot hold a NUL
  // character (the parser's key handling even aborts on one), nor a date outside years 1 to
  // 9999 or one that is no number.
  bool valuesFitXml() const {
    for (uint64_t object = 0; object < count_; ++object) {
      const uint64_t at = offsetOf(object);
      if (at < 8 || at >= table_) continue;
      const auto marker = static_cast<unsigned char>(s_[at]);
      if ((marker >> 4) == 0x8) return false;
      if (marker == 0x14 && table_ - at >= 17 && beInt(at + 1, 8) != 0) return false;
      if (marker == 0x33 && table_ - at >= 9 && !dateFitsXml(beInt(at + 1, 8))) return false;
      if ((marker >> 4) == 0x5 || (marker >> 4) == 0x6) {
        std::size_t pos = at + 1;
        const std::optional<uint64_t> n = length(marker, pos);
        const uint64_t unit = (marker >> 4) == 0x6 ? 2 : 1;
        if (!n || *n > (table_ - pos) / unit) continue;  // the parser rejects it
        for (uint64_t i = 0; i < *n; ++i) {
          if (beInt(pos + i * unit, unit) == 0) return false;
        }
      }
    }
    return true;
  }

  // Seconds since 2001 as a big-endian double; years 1 to 9999 lie within these bounds.
  static bool dateFitsXml(uint64_t bits) {
    double seconds = 0;
    static_assert(sizeof seconds == sizeof bits);
    std::memcpy(&seconds, &bits, sizeof seconds);
    return std::isfinite(seconds) && seconds > -63'113'904'000.0 && seconds < 252'423'993'600.0;
  }

  bool isContainer(uint64_t object) const {
    const uint64_t at = offsetOf(object);
    if (at < 8 || at >= table_) return false;
    const unsigned kind = static_cast<unsigned char>(s_[at]) >> 4;
    return kind == 0xA || kind == 0xC || kind == 0xD;
  }

 private:
  uint64_t offsetOf(uint64_t object) const {
    return beInt(table_ + object * offsetSize_, offsetSize_);
  }

  uint64_t beInt(std::size_t at, std::size_t size) const {
    uint64_t v = 0;
    for (std::size_t k = 0; k < size; ++k) v = (v << 8) | static_cast<unsigned char>(s_[at + k]);
    return v;
  }

  // The element count of a container marker; a low nibble of 15 puts it in an int object.
  std::optional<uint64_t> length(unsigned char marker, std::size_t& pos) const {
    if ((marker & 0x0F) != 0x0F) return marker & 0x0F;
    if (pos >= table_) return std::nullopt;
    const unsigned char intMarker = static_cast<unsigned char>(s_[pos]);
    if ((intMarker >> 4) != 0x1) return std::nullopt;
    const std::size_t size = std::size_t{1} << (intMarker & 0x0F);
    if (size > 8 || pos + 1 + size > table_) return std::nullopt;
    const uint64_t n = beInt(pos + 1, size);
    pos += 1 + size;
    return n;
  }

  std::string_view s_;
  unsigned offsetSize_ = 0, refSize_ = 0;
  uint64_t count_ = 0, top_ = 0, table_ = 0;
};

bool binaryWithinLimits(std::string_view s) {
  Bplist list(s);
  // Every object of a sound list is a value of it, so a count past the limit needs no walk.
  if (!list.readTrailer() || list.count() > kMaxPlistNodes || !list.valuesFitXml()) return false;
  // For each object once: the depth below it, and the values and bytes it expands to, the
  // sums saturated just past their limits.
  enum : unsigned char { kNew, kOnPath, kDone };
  std::vector<unsigned char> state(list.count(), kNew);
  std::vector<uint16_t> depth(list.count(), 0);
  std::vector<uint32_t> nodes(list.count(), 0);
  std::vector<uint32_t> payload(list.count(), 0);
  struct Step {
    uint64_t object;
    Bplist::Refs refs;
    uint64_t next = 0;
  };
  std::vector<Step> path;
  path.push_back({list.top(), list.refs(list.top())});
  state[list.top()] = kOnPath;
  while (!path.empty()) {
    Step& step = path.back();
    if (step.next < step.refs.count) {
      const uint64_t child = list.ref(step.refs, step.next++);
      if (child >= list.count()) continue;        // the parser rejects it
      if (state[child] == kOnPath) return false;  // a cycle
      if (state[child] == kNew) {
        if (path.size() >= kMaxPlistDepth && list.isContainer(child)) return false;
        state[child] = kOnPath;
        path.push_back({child, list.refs(child)});
      }
      continue;
    }
    uint32_t d = 0;
    uint64_t n = 1;
    uint64_t bytes = list.payload(step.object);
    for (uint64_t i = 0; i < step.refs.count; ++i) {
      const uint64_t child = list.ref(step.refs, i);
      if (child >= list.count()) continue;
      d = std::max<uint32_t>(d, depth[child]);
      n = std::min<uint64_t>(n + nodes[child], kMaxPlistNodes + 1);
      bytes = std::min<uint64_t>(bytes + payload[child], kMaxPlistPayload + 1);
    }
    const uint64_t object = step.object;
    depth[object] = static_cast<uint16_t>(list.isContainer(object) ? d + 1 : 0);
    nodes[object] = static_cast<uint32_t>(n);
    payload[object] = static_cast<uint32_t>(std::min<uint64_t>(bytes, kMaxPlistPayload + 1));
    if (depth[object] > kMaxPlistDepth || n > kMaxPlistNodes ||
        payload[object] > kMaxPlistPayload) {
      return false;
    }
    state[object] = kDone;
    path.pop_back();
  }
  return true;
}

}  // namespace

bool withinPlistLimits(std::string_view bytes) {
  if (bytes.size() > kMaxPlistBytes) return false;
  if (bytes.substr(0, 8) == "bplist00") return binaryWithinLimits(bytes);
  return xmlWithinLimits(bytes);
}

}  // namespace host
