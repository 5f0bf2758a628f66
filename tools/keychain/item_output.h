// An item of the keychain as quon-keychain shows it: text, or a JSON object.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "keychain/store.h"

namespace keychain_tool {

enum class Data { hidden, shown };

// Text lines, beginning with the keychain's path; the data as hexadecimal and quoted.
void printItem(const std::string& keychain, keychain::Store& store,
               const keychain::ItemRecord& item, const std::vector<keychain::AclRecord>& acls,
               Data data);

// The item's object; `dataOpened` turns false when its data was to be shown and did not open.
[[nodiscard]] nlohmann::ordered_json itemJson(keychain::Store& store,
                                              const keychain::ItemRecord& item,
                                              const std::vector<keychain::AclRecord>& acls,
                                              Data data, bool& dataOpened);

// JSON text in which bytes that are not UTF-8 show as U+FFFD instead of ending the output.
[[nodiscard]] std::string jsonText(const nlohmann::ordered_json& value);

}  // namespace keychain_tool
