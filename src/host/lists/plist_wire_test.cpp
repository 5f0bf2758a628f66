#include "host/lists/plist_wire.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/parser/plist_limits.h"

namespace host {
namespace {

PlistDictionary everyKind() {
  PlistDictionary inner{
      {"", PlistValue{std::string("empty key")}},
      {"nested", PlistValue{PlistArray{PlistValue{PlistArray{}}, PlistValue{PlistDictionary{}}}}}};
  return {
      {"Label", PlistValue{std::string("com.example.job")}},
      {"Bytes", PlistValue{PlistData{std::string("\0\xff\n", 3)}}},
      {"Lowest", PlistValue{PlistInteger{true, uint64_t{1} << 63}}},
      {"Highest", PlistValue{PlistInteger{false, std::numeric_limits<uint64_t>::max()}}},
      {"Real", PlistValue{-0.5}},
      {"Infinite", PlistValue{std::numeric_limits<double>::infinity()}},
      {"Before2001", PlistValue{PlistDate{-1}}},
      {"On", PlistValue{true}},
      {"Off", PlistValue{false}},
      {"Inner", PlistValue{std::move(inner)}},
  };
}

std::optional<PlistDictionary> decode(std::string_view records) {
  FrameReader frames(records);
  RecordDecoder decoder;
  while (const std::optional<FrameReader::Frame> frame = frames.next()) {
    if (!decoder.take(frame->kind, frame->payload)) return std::nullopt;
  }
  if (frames.malformed() || !decoder.complete()) return std::nullopt;
  return decoder.result();
}

std::string frame(char kind, std::string_view payload = {}) {
  std::string out;
  appendFrame(out, kind, payload);
  return out;
}

template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

TEST(PlistWire, ADictionaryComesBackWithEveryValueAndOrder) {
  std::string records;
  appendRecords(records, everyKind());
  EXPECT_EQ(decode(records), everyKind());
  EXPECT_LE(records.size(), maxRecordBytes());

  // A NaN travels as its bits.
  records.clear();
  appendRecords(records, {{"nan", PlistValue{std::nan("")}}});
  const std::optional<PlistDictionary> nan = decode(records);
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(std::get<double>(nan->at(0).second.value)));
}

// The helper's side takes nothing from the child that breaks the records' order or a limit.
TEST(PlistWire, RecordsOutOfOrderOrPastTheLimitsAreRefused) {
  const std::string open = frame('D');
  const std::string end = frame('E');
  std::string deep = open + frame('K', "a");
  for (std::size_t i = 1; i < kMaxPlistDepth; ++i) deep += frame('A');
  std::string tooDeep = deep + frame('A') + frame('E');
  for (std::size_t i = 1; i < kMaxPlistDepth; ++i) deep += end;
  deep += end;
  ASSERT_TRUE(decode(deep)) << "512 levels are allowed";
  for (std::size_t i = 1; i <= kMaxPlistDepth; ++i) tooDeep += end;
  std::string wide = open + frame('K', "a") + frame('A');
  for (std::size_t i = 0; i < kMaxPlistNodes; ++i) wide += frame('Y');
  wide += end + end;

  struct Case {
    const char* name;
    std::string records;
  };
  for (const Case& c : {
           Case{"nothing", ""},
           Case{"a top-level array", cat(frame('A'), end)},
           Case{"unended", cat(open, frame('K', "a"), frame('Y'))},
           Case{"a value without a key", cat(open, frame('Y'), end)},
           Case{"two keys in a row", cat(open, frame('K', "a"), frame('K', "b"), frame('Y'), end)},
           Case{"a key in an array",
                cat(open, frame('K', "a"), frame('A'), frame('K', "b"), end, end)},
           Case{"an end too many", cat(open, end, end)},
           Case{"records after the end", cat(open, end, frame('Y'))},
           Case{"an unknown kind", cat(open, frame('K', "a"), frame('?'), end)},
           Case{"an integer of 4 bytes", cat(open, frame('K', "a"), frame('I', "+abc"), end)},
           Case{"an integer without a sign",
                cat(open, frame('K', "a"), frame('I', "x12345678"), end)},
           Case{"a true with a payload", cat(open, frame('K', "a"), frame('Y', "1"), end)},
           Case{"a frame cut short", cat(open, frame('K', "abc")).substr(0, 8)},
           Case{"513 levels", tooDeep},
           Case{"one value more than the limit", wide},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode(c.records));
  }
}

}  // namespace
}  // namespace host
