#include "overrides.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "test_plist.h"

namespace launchctl {
namespace {

using host::PlistDictionary;
using host::PlistValue;

PlistValue entry(PlistDictionary d) { return PlistValue{std::move(d)}; }

Job jobWithDisabled(std::optional<bool> disabled) {
  Job job;
  job.label = "com.example.job";
  job.disabled = disabled;
  return job;
}

TEST(Overrides, TheStoreBeatsTheListsDisabledKey) {
  struct Case {
    const char* name;
    std::optional<bool> store;
    std::optional<bool> list;
    bool disabled;
  };
  for (const Case& c : {Case{"neither says", {}, {}, false}, Case{"list only", {}, true, true},
                        Case{"list enabled", {}, false, false},
                        Case{"store enables a disabled list", false, true, false},
                        Case{"store disables an enabled list", true, false, true},
                        Case{"store only", true, {}, true}}) {
    SCOPED_TRACE(c.name);
    Overrides o;
    if (c.store) o.setDisabled("com.example.job", *c.store);
    o.setDisabled("com.example.other", !c.disabled);
    EXPECT_EQ(isDisabled(o, jobWithDisabled(c.list)), c.disabled);
  }
}

TEST(Overrides, ReadsOnlyEntriesOfItsOwnShape) {
  const Overrides o = Overrides::fromDictionary(
      {{"a", entry({{"Disabled", PlistValue{true}}})},
       {"b", entry({{"Other", PlistValue{true}}, {"Disabled", PlistValue{false}}})},
       {"c", PlistValue{true}},
       {"d", entry({{"Disabled", PlistValue{std::string("yes")}}})}});
  EXPECT_EQ(o.disabled("a"), true);
  EXPECT_EQ(o.disabled("b"), false);
  EXPECT_FALSE(o.disabled("c"));
  EXPECT_FALSE(o.disabled("d"));
  EXPECT_FALSE(o.disabled("e"));
}

TEST(Overrides, WrittenAsAListThatReadsBackTheSame) {
  Overrides o;
  o.setDisabled("com.example.a", true);
  o.setDisabled("x<&>y", false);
  o.setDisabled("com.example.a", false);
  o.setDisabled("bad\nlabel", true);  // XML cannot hold it
  const testing_support::PlistHandle parsed = testing_support::parsePlist(o.xml());
  ASSERT_TRUE(parsed);
  ASSERT_EQ(plist_dict_get_size(parsed.get()), 2U);
  for (const char* label : {"com.example.a", "x<&>y"}) {
    plist_t item = plist_dict_get_item(parsed.get(), label);
    ASSERT_NE(item, nullptr) << label;
    uint8_t disabled = 1;
    plist_get_bool_val(plist_dict_get_item(item, "Disabled"), &disabled);
    EXPECT_EQ(disabled, 0) << label;
  }
}

}  // namespace
}  // namespace launchctl
