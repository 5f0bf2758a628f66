#include "list_shapes.h"

#include <algorithm>

namespace bench {
namespace {

constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict>\n";
constexpr std::string_view kTail = "</dict>\n</plist>\n";

// Nested arrays this deep, under the dictionary and the plist element.
constexpr std::size_t kChainDepth = 500;
// Each entry a key and a value: the dictionary's values stay under 131,072.
constexpr std::size_t kMaxEntries = 65'000;
constexpr std::size_t kEntryBytes = 256;

// One string whose text is `unit` as often as fits in `room`.
void repeatedString(std::string& out, std::size_t room, std::string_view open,
                    std::string_view unit, std::string_view close) {
  out += "\t<key>Label</key>\n\t";
  out += open;
  const std::size_t units = (room - out.size() - close.size() - 1) / unit.size();
  for (std::size_t i = 0; i < units; ++i) out += unit;
  out += close;
  out += '\n';
}

void comments(std::string& out, std::size_t room) {
  const std::string comment = "\t<!-- " + std::string(1000, 'c') + " -->\n";
  const std::string_view last = "\t<key>Label</key>\n\t<string>com.example.comments</string>\n";
  while (out.size() + comment.size() + last.size() <= room) out += comment;
  out += last;
}

void manyKeys(std::string& out, std::size_t room) {
  for (std::size_t i = 0; i < kMaxEntries; ++i) {
    std::string key = "com.example.key." + std::to_string(i) + ".";
    const std::size_t around = std::string_view("\t<key></key>\n\t<true/>\n").size();
    key.append(kEntryBytes - around - key.size(), 'k');
    if (out.size() + kEntryBytes > room) return;
    out += "\t<key>" + key + "</key>\n\t<true/>\n";
  }
}

// Chains of nested arrays, each level on a line of its own indented by its depth, as a
// writer indents them.
void deepNesting(std::string& out, std::size_t room) {
  std::string chain;
  for (std::size_t d = 1; d <= kChainDepth; ++d) chain += std::string(d, '\t') + "<array>\n";
  chain += std::string(kChainDepth + 1, '\t') + "<true/>\n";
  for (std::size_t d = kChainDepth; d >= 1; --d) chain += std::string(d, '\t') + "</array>\n";
  for (std::size_t i = 0;; ++i) {
    const std::string key = "\t<key>chain" + std::to_string(i) + "</key>\n";
    if (out.size() + key.size() + chain.size() > room) return;
    out += key;
    out += chain;
  }
}

}  // namespace

std::string_view nameOf(Shape shape) {
  switch (shape) {
    case Shape::entities:
      return "entities";
    case Shape::characterReferences:
      return "character references";
    case Shape::cdata:
      return "CDATA";
    case Shape::comments:
      return "comments";
    case Shape::manyKeys:
      return "many keys";
    case Shape::deepNesting:
      return "deep nesting";
  }
  return "";
}

std::string shapedList(Shape shape, std::size_t bytes) {
  std::string out(kHead);
  out.reserve(bytes);
  const std::size_t room = bytes - kTail.size();
  switch (shape) {
    case Shape::entities:
      repeatedString(out, room, "<string>", "&lt;", "</string>");
      break;
    case Shape::characterReferences:
      repeatedString(out, room, "<string>", "&#60;&#x263A;", "</string>");
      break;
    case Shape::cdata:
      repeatedString(out, room, "<string><![CDATA[", "<", "]]></string>");
      break;
    case Shape::comments:
      comments(out, room);
      break;
    case Shape::manyKeys:
      manyKeys(out, room);
      break;
    case Shape::deepNesting:
      deepNesting(out, room);
      break;
  }
  out.append(std::max(out.size(), room) - out.size(), '\n');
  out += kTail;
  return out;
}

std::string emptyList() { return std::string(kHead) + std::string(kTail); }

}  // namespace bench
