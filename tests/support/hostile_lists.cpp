/*
 * Builds property lists that are compact to write but costly or misleading to read. The binary
 * ones note the current length as an object's offset just before appending that object, and finish
 * with putTrailer, which must come last because it takes the table's position from the length so
 * far. The XML ones are plain concatenation.
 */
#include "hostile_lists.h"

#include <vector>

namespace testing_support {

// `size` must be at most 8, since a larger one would shift a 64-bit value too far.
void putBig(std::string& out, uint64_t v, int size) {
  for (int i = size - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

namespace {

// An ASCII string object; its length in an int object when it does not fit the marker.
void putString(std::string& out, const std::string& s) {
  // The marker's low four bits hold lengths up to 14, so "job" starts with 0x53; 15 there means
  // that the length follows.
  if (s.size() < 15) {
    out += static_cast<char>(0x50 | s.size());
  } else {
    out += '\x5F';
    out += '\x13';  // an 8-byte int follows
    putBig(out, s.size(), 8);
  }
  out += s;
}

// The trailer: offsets of `offsetSize` bytes, references of `refSize`, the last object on top.
void putTrailer(std::string& out, const std::vector<uint64_t>& offsets, int offsetSize, int refSize,
                uint64_t claimedObjects) {
  // Taken before the offsets are appended, because the trailer must point at their start.
  const uint64_t table = out.size();
  for (uint64_t o : offsets) putBig(out, o, offsetSize);
  out += std::string(6, '\0');
  out += static_cast<char>(offsetSize);
  out += static_cast<char>(refSize);
  putBig(out, claimedObjects, 8);
  // Uses the real object count, not the claimed one, so the top object stays reachable; `offsets`
  // must not be empty.
  putBig(out, offsets.size() - 1, 8);
  putBig(out, table, 8);
}

}  // namespace

std::string sharedStringList(std::size_t stringBytes, unsigned references) {
  std::string out = "bplist00";
  std::vector<uint64_t> offsets;
  for (const std::string& s : {std::string("Label"), std::string("job"), std::string("Copies"),
                               std::string(stringBytes, 's')}) {
    offsets.push_back(out.size());  // objects 0 to 3
    putString(out, s);
  }
  offsets.push_back(out.size());  // object 4: the array, four-byte references to object 3
  out += '\xAF';
  out += '\x12';
  putBig(out, references, 4);
  // Each further reference costs four bytes here, but a whole `stringBytes` to a reader that
  // copies the string.
  for (unsigned i = 0; i < references; ++i) putBig(out, 3, 4);
  offsets.push_back(out.size());  // object 5: the top dictionary
  out += '\xD2';
  // Key references come first, then values: 0 and 2 are "Label" and "Copies", 1 and 4 are "job"
  // and the array.
  for (uint64_t ref : {0, 2, 1, 4}) putBig(out, ref, 4);
  putTrailer(out, offsets, 8, 4, offsets.size());
  return out;
}

std::string manyTruesList(std::size_t count) {
  std::string out = "<plist version=\"1.0\"><dict><key>a</key><array>";
  out.reserve(out.size() + count * kTrueBytes + 32);
  for (std::size_t i = 0; i < count; ++i) out += "<true/>";
  return out + "</array></dict></plist>\n";
}

std::string claimedObjectsList(uint64_t objects) {
  std::string out = "bplist00";
  std::vector<uint64_t> offsets;
  for (const std::string& s : {std::string("Label"), std::string("job")}) {
    offsets.push_back(out.size());
    putString(out, s);
  }
  offsets.push_back(out.size());
  out += '\xD1';  // {0: 1}
  out += '\0';
  out += '\x01';
  // One-byte offsets suffice because the objects start at 8, 14 and 18.
  putTrailer(out, offsets, 1, 1, objects);
  return out;
}

std::string billionLaughsList() {
  std::string dtd = "<!ENTITY lol0 \"lol\">\n";
  // Each level adds one line but multiplies the expansion by ten: lol1 is 30 bytes, lol2 is 300.
  for (int level = 1; level <= 10; ++level) {
    dtd += "<!ENTITY lol" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i) dtd += "&lol" + std::to_string(level - 1) + ";";
    dtd += "\">\n";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist [\n" + dtd +
         "]>\n<plist version=\"1.0\"><dict><key>Label</key><string>&lol10;</string>"
         "<key>Disabled</key><false/></dict></plist>\n";
}

}  // namespace testing_support
