#include "host/plist_limits.h"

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
  // Any element counts towards the parser's recursion; containers towards the list's depth.
  constexpr std::size_t kMaxElements = 2 * kMaxPlistDepth;
  std::vector<bool> isContainer;
  std::size_t containers = 0;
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

  // Reads the trailer; false when it is inconsistent (the parser will reject the list, and
  // nothing it says can be trusted here).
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

  // The objects a container refers to; empty for any other object or a malformed one.
  std::vector<uint64_t> children(uint64_t object) const {
    const uint64_t at = beInt(table_ + object * offsetSize_, offsetSize_);
    if (at < 8 || at >= table_) return {};
    const unsigned char marker = static_cast<unsigned char>(s_[at]);
    const unsigned kind = marker >> 4;
    if (kind != 0xA && kind != 0xC && kind != 0xD) return {};
    std::size_t pos = at + 1;
    std::optional<uint64_t> n = length(marker, pos);
    if (!n) return {};
    const uint64_t refs = kind == 0xD ? *n * 2 : *n;
    if (refs > (table_ - pos) / refSize_) return {};
    std::vector<uint64_t> out;
    out.reserve(refs);
    for (uint64_t r = 0; r < refs; ++r) {
      const uint64_t ref = beInt(pos + r * refSize_, refSize_);
      if (ref < count_) out.push_back(ref);
    }
    return out;
  }

  // Whether every value survives a rewrite as XML. A 16-byte integer holds values above
  // INT64_MAX in its low half; the parser drops the high half, so any other value would
  // change. A UID (binary only) would come back as a dictionary. XML cannot hold a NUL
  // character (the parser's key handling even aborts on one), nor a date outside years 1 to
  // 9999 or one that is no number.
  bool valuesFitXml() const {
    for (uint64_t object = 0; object < count_; ++object) {
      const uint64_t at = beInt(table_ + object * offsetSize_, offsetSize_);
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
    const uint64_t at = beInt(table_ + object * offsetSize_, offsetSize_);
    if (at < 8 || at >= table_) return false;
    const unsigned kind = static_cast<unsigned char>(s_[at]) >> 4;
    return kind == 0xA || kind == 0xC || kind == 0xD;
  }

 private:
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
  if (!list.readTrailer()) return true;  // the parser rejects it without walking anything
  if (!list.valuesFitXml()) return false;
  // Depth below each object (0 = not yet done) and the nodes it expands to, saturated.
  enum : unsigned char { kNew, kOnPath, kDone };
  std::vector<unsigned char> state(list.count(), kNew);
  std::vector<uint16_t> depth(list.count(), 0);
  std::vector<uint32_t> nodes(list.count(), 0);
  struct Step {
    uint64_t object;
    std::vector<uint64_t> children;
    std::size_t next = 0;
  };
  std::vector<Step> path;
  path.push_back({list.top(), list.children(list.top())});
  state[list.top()] = kOnPath;
  while (!path.empty()) {
    Step& step = path.back();
    if (step.next < step.children.size()) {
      const uint64_t child = step.children[step.next++];
      if (state[child] == kOnPath) return true;  // a cycle: the parser rejects it
      if (state[child] == kNew) {
        if (path.size() >= kMaxPlistDepth && list.isContainer(child)) return false;
        state[child] = kOnPath;
        path.push_back({child, list.children(child)});
      }
      continue;
    }
    uint32_t d = 0;
    uint64_t n = 1;
    for (uint64_t child : step.children) {
      d = std::max<uint32_t>(d, depth[child]);
      n += nodes[child];
    }
    const uint64_t object = step.object;
    depth[object] = static_cast<uint16_t>(list.isContainer(object) ? d + 1 : 0);
    nodes[object] = static_cast<uint32_t>(std::min<uint64_t>(n, kMaxPlistNodes + 1));
    if (depth[object] > kMaxPlistDepth || nodes[object] > kMaxPlistNodes) return false;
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
