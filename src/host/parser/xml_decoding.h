// XML documents in whatever encoding they were saved in, turned into the UTF-8 text the
// property-list parser reads. The converters are glibc's iconv modules, each loaded by the first
// document that needs it (or beforehand, below) and kept until the process ends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// The encoding of an XML document, found as an XML reader finds it: a byte-order mark (UTF-8,
// UTF-16 or UTF-32, either byte order), else "<?xml" spelt in UTF-16 or UTF-32, else the
// declaration's encoding (case-insensitive), else UTF-8.
struct XmlEncoding {
  std::string name;          // iconv's name for it
  std::size_t markSize = 0;  // bytes of the byte-order mark, skipped before decoding
  bool fromLayout = false;   // found from a mark or the layout of "<?xml", not declared
};
// Empty when the declaration names an encoding in a form no encoding name has.
[[nodiscard]] std::optional<XmlEncoding> xmlEncoding(std::string_view bytes);

// The document as UTF-8 text, its declaration (when it has one) naming UTF-8 and its line ends
// line feeds, as an XML reader sees them (the parser keeps a carriage return). Empty when the
// encoding is unknown, a byte does not decode (a list declared UTF-8 that holds Latin-1 bytes,
// a UTF-16 text cut in the middle of a character), or the text would be longer than `limit`.
// A declared single-byte encoding always decodes: a byte it leaves undefined reads as the
// character of the same number, as Windows reads the five unassigned bytes of Windows-1252.
[[nodiscard]] std::optional<std::string> decodeXml(std::string bytes, std::size_t limit);

// The converter that decoding `document` needs, when it needs one (any encoding glibc knows),
// opened ahead of the decoding, for a process about to lose its access to files, where glibc
// keeps its converter modules: a converter that is not open by then can no longer be had, and
// a document that needs it reads as one in an unknown encoding. False when the encoding is
// unknown.
[[nodiscard]] bool openConverterFor(std::string_view document);
// From here on no converter is opened: decoding uses only those already open.
void stopOpeningConverters();
// How many converters the process has opened: a child made before the count grew lacks one.
[[nodiscard]] std::size_t openConverterCount();

// Whether `text` is UTF-8 made only of characters an XML 1.0 document may hold: no control
// character but tab, line feed and carriage return, and neither U+FFFE nor U+FFFF.
[[nodiscard]] bool isXmlText(std::string_view text);

}  // namespace host
