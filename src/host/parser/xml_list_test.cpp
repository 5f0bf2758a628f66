#include "host/parser/xml_list.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "host/parser/plist_text.h"

namespace host {
namespace {

std::string listOf(const std::string& value) {
  return "<plist version=\"1.0\"><dict><key>v</key>" + value + "</dict></plist>";
}

// A document type that declares an entity stops the reading at the declaration: the bomb's
// entities are never expanded and an external one is never opened.
TEST(XmlList, AnEntityDeclarationMakesTheListUnreadable) {
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"lol\">";
  for (char c = 'b'; c <= 'k'; ++c) {
    const std::string previous(1, static_cast<char>(c - 1));
    laughs += std::string("<!ENTITY ") + c + " \"";
    for (int i = 0; i < 10; ++i) laughs += "&" + previous + ";";
    laughs += "\">";
  }
  laughs += "]>" + listOf("<string>&k;</string>");
  struct Case {
    const char* name;
    std::string text;
  };
  for (const Case& c : {
           Case{"a billion laughs", laughs},
           Case{"an external entity", "<!DOCTYPE plist [<!ENTITY e SYSTEM \"/etc/shadow\">]>" +
                                          listOf("<string>&e;</string>")},
           Case{"an unused internal entity",
                "<!DOCTYPE plist [<!ENTITY e \"x\">]>" + listOf("<true/>")},
           Case{"an undeclared entity beside an external subset",
                "<!DOCTYPE plist SYSTEM \"x.dtd\">" + listOf("<string>&e;</string>")},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(readXmlList(c.text));
  }
  const std::optional<XmlList> plain = readXmlList(
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">" +
      listOf("<string>&lt;&#x41;<![CDATA[<&]]><!-- - --></string>"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->dictionary, (PlistDictionary{{"v", PlistValue{std::string("<A<&")}}}));
}

TEST(XmlList, OnlyIntegersInPlainDecimalWithinRangeAreFaithful) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* text;
    bool negative;
    std::uint64_t magnitude;
    bool faithful;
  };
  for (const Case& c : {
           Case{"0", false, 0, true},
           Case{"-0", false, 0, true},
           Case{"+5", false, 5, false},
           Case{" 5 ", false, 5, false},
           Case{"0600", false, 600, false},
           Case{"010", false, 10, false},
           Case{"9223372036854775808", false, std::uint64_t{1} << 63, true},
           Case{"18446744073709551615", false, kMax, true},
           Case{"18446744073709551616", false, kMax, false},
           Case{"-9223372036854775808", true, std::uint64_t{1} << 63, true},
           Case{"-9223372036854775809", true, std::uint64_t{1} << 63, false},
           Case{"0x10", false, 16, false},
           Case{"ten", false, 0, false},
       }) {
    SCOPED_TRACE(c.text);
    const LeafReading<PlistInteger> got = readIntegerText(c.text);
    EXPECT_EQ(got.value, (PlistInteger{c.negative, c.magnitude}));
    EXPECT_EQ(got.faithful, c.faithful);
    const std::optional<XmlList> list =
        readXmlList(listOf(std::string("<integer>") + c.text + "</integer>"));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->faithful, c.faithful);
  }
}

TEST(XmlList, RealsAndDatesReadAsTheWriterWritesThem) {
  struct Real {
    const char* text;
    bool faithful;
  };
  for (const Real& c :
       {Real{"1.5", true}, Real{"-2e10", true}, Real{".5E-3", true}, Real{"nan", true},
        Real{"inf", true}, Real{"+infinity", true}, Real{"0x10", false}, Real{" 1.5", false},
        Real{"1.5x", false}, Real{"e5", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(readRealText(c.text).faithful, c.faithful);
  }
  EXPECT_EQ(readRealText("0x10").value, 16.0);
  struct Date {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  for (const Date& c : {
           Date{"2001-01-01T00:00:00Z", 0},
           Date{"2000-12-31T23:59:59.9Z", -1},
           Date{"2001-01-01T00:00:00.999Z", 0},
           Date{"1981-05-16T11:32:06Z", -619446474},
           Date{"2000-02-29T00:00:00Z", -26524800},
           Date{"2001-02-29T00:00:00Z", std::nullopt},
           Date{"2001-01-01T00:00:00", std::nullopt},
           Date{"2001-01-01T00:00:00.Z", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    const std::optional<PlistDate> got = readDateText(c.text);
    EXPECT_EQ(got ? std::optional<std::int64_t>(got->seconds) : std::nullopt, c.seconds);
  }
}

}  // namespace
}  // namespace host
