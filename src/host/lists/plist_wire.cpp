#include "host/lists/plist_wire.h"

#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>

#include "host/parser/plist_limits.h"

namespace host {
namespace {

// The kinds of the records of a dictionary.
constexpr char kDictionary = 'D';
constexpr char kArray = 'A';
constexpr char kEnd = 'E';  // of the innermost open container
constexpr char kKey = 'K';
constexpr char kString = 'S';
constexpr char kData = 'B';
constexpr char kInteger = 'I';  // a sign byte ('-' or '+'), the magnitude in 8 bytes
constexpr char kReal = 'R';     // the double's 8 bytes
constexpr char kDate = 'T';     // seconds since 2001, 8 bytes, two's complement
constexpr char kTrue = 'Y';
constexpr char kFalse = 'N';

void putLittle(std::string& out, std::uint64_t v, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
}

std::uint64_t getLittle(std::string_view in) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    v |= std::uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
  }
  return v;
}

std::string little(std::uint64_t v) {
  std::string out;
  putLittle(out, v, 8);
  return out;
}

void appendValue(std::string& out, const PlistValue& value);

void appendEntries(std::string& out, const PlistDictionary& dictionary) {
  appendFrame(out, kDictionary);
  for (const auto& [key, value] : dictionary) {
    appendFrame(out, kKey, key);
    appendValue(out, value);
  }
  appendFrame(out, kEnd);
}

// Nesting is at most kMaxPlistDepth levels, so the recursion is bounded.
void appendValue(std::string& out, const PlistValue& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, PlistDictionary>) {
          appendEntries(out, v);
        } else if constexpr (std::is_same_v<T, PlistArray>) {
          appendFrame(out, kArray);
          for (const PlistValue& item : v) appendValue(out, item);
          appendFrame(out, kEnd);
        } else if constexpr (std::is_same_v<T, std::string>) {
          appendFrame(out, kString, v);
        } else if constexpr (std::is_same_v<T, PlistData>) {
          appendFrame(out, kData, v.bytes);
        } else if constexpr (std::is_same_v<T, PlistInteger>) {
          appendFrame(out, kInteger, (v.negative ? "-" : "+") + little(v.magnitude));
        } else if constexpr (std::is_same_v<T, double>) {
          appendFrame(out, kReal, little(std::bit_cast<std::uint64_t>(v)));
        } else if constexpr (std::is_same_v<T, bool>) {
          appendFrame(out, v ? kTrue : kFalse);
        } else {
          static_assert(std::is_same_v<T, PlistDate>);
          appendFrame(out, kDate, little(static_cast<std::uint64_t>(v.seconds)));
        }
      },
      value.value);
}

}  // namespace

void appendRecords(std::string& out, const PlistDictionary& dictionary) {
  appendEntries(out, dictionary);
}

std::size_t maxRecordBytes() {
  // Every value one frame with at most 9 bytes of its own, every container one more (its
  // end), every byte of strings, keys and data once.
  return kMaxPlistPayload + kMaxPlistNodes * 2 * (kFrameHeaderBytes + 9);
}

PlistValue* RecordDecoder::add(PlistValue value) {
  if (done_ || ++values_ > kMaxPlistNodes) return nullptr;
  if (path_.empty()) {
    if (!std::holds_alternative<PlistDictionary>(value.value)) return nullptr;
    top_ = std::move(value);
    return &top_;
  }
  if (auto* dictionary = std::get_if<PlistDictionary>(&path_.back()->value)) {
    if (!key_) return nullptr;
    dictionary->emplace_back(std::move(*key_), std::move(value));
    key_.reset();
    return &dictionary->back().second;
  }
  auto& array = std::get<PlistArray>(path_.back()->value);
  array.push_back(std::move(value));
  return &array.back();
}

bool RecordDecoder::take(char kind, std::string_view payload) {
  if (kind == kDictionary || kind == kArray) {
    if (!payload.empty() || path_.size() >= kMaxPlistDepth) return false;
    PlistValue* container =
        add(kind == kDictionary ? PlistValue{PlistDictionary{}} : PlistValue{PlistArray{}});
    if (container == nullptr) return false;
    path_.push_back(container);
    return true;
  }
  if (kind == kEnd) {
    if (!payload.empty() || path_.empty() || key_) return false;
    path_.pop_back();
    done_ = path_.empty();
    return true;
  }
  if (kind == kKey) {
    if (path_.empty() || key_ || !std::holds_alternative<PlistDictionary>(path_.back()->value)) {
      return false;
    }
    if ((payload_ += payload.size()) > kMaxPlistPayload) return false;
    key_.emplace(payload);
    return true;
  }
  return leaf(kind, payload);
}

bool RecordDecoder::leaf(char kind, std::string_view payload) {
  PlistValue value;
  switch (kind) {
    case kString:
    case kData:
      if ((payload_ += payload.size()) > kMaxPlistPayload) return false;
      if (kind == kString) {
        value.value = std::string(payload);
      } else {
        value.value = PlistData{std::string(payload)};
      }
      break;
    case kInteger:
      if (payload.size() != 9 || (payload[0] != '-' && payload[0] != '+')) return false;
      value.value = PlistInteger{payload[0] == '-', getLittle(payload.substr(1))};
      break;
    case kReal:
      if (payload.size() != 8) return false;
      value.value = std::bit_cast<double>(getLittle(payload));
      break;
    case kDate:
      if (payload.size() != 8) return false;
      value.value = PlistDate{static_cast<std::int64_t>(getLittle(payload))};
      break;
    case kTrue:
    case kFalse:
      if (!payload.empty()) return false;
      value.value = kind == kTrue;
      break;
    default:
      return false;
  }
  return !path_.empty() && add(std::move(value)) != nullptr;
}

PlistDictionary RecordDecoder::result() {
  auto* dictionary = std::get_if<PlistDictionary>(&top_.value);
  return dictionary != nullptr ? std::move(*dictionary) : PlistDictionary{};
}

}  // namespace host
