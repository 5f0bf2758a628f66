#include "item_output.h"

#include <cstdio>

#include "host/base/secret.h"
#include "text.h"

namespace keychain_tool {
namespace {

using keychain::AclRecord;
using keychain::ItemRecord;
using tools::hex;
using tools::inQuotes;

// Unpacks a four-character code, high byte first: 0x67656e70 gives "genp".
std::string className(uint32_t code) {
  return {char(code >> 24), char(code >> 16 & 0xff), char(code >> 8 & 0xff), char(code & 0xff)};
}

// A missing list and an empty one mean opposite things, any application against none, so the
// optional is tested before its contents.
std::string applicationsText(const keychain::ApplicationList& applications) {
  if (!applications) return "any (no application list)";
  if (applications->empty()) return "none (an empty application list)";
  std::string out;
  for (const std::string& path : *applications) out += (out.empty() ? "" : ", ") + inQuotes(path);
  return out;
}

}  // namespace

void printItem(const std::string& keychain, keychain::Store& store, const ItemRecord& item,
               const std::vector<AclRecord>& acls, Data data) {
  std::printf("keychain: %s\nclass: %s\nattributes:\n", inQuotes(keychain).c_str(),
              inQuotes(className(item.attributes.itemClass)).c_str());
  std::printf("    \"acct\"<blob>=%s\n", inQuotes(item.attributes.account).c_str());
  std::printf("    \"labl\"<blob>=%s\n", inQuotes(item.attributes.label).c_str());
  std::printf("    \"svce\"<blob>=%s\n", inQuotes(item.attributes.service).c_str());
  std::printf("access writes: %lld\naccess: %zu ACL%s\n", static_cast<long long>(item.accessWrites),
              acls.size(), acls.size() == 1 ? "" : "s");
  for (std::size_t i = 0; i < acls.size(); ++i) {
    std::printf("    entry %zu: description %s, applications: %s\n", i,
                inQuotes(acls[i].description).c_str(),
                applicationsText(acls[i].applications).c_str());
  }
  if (data == Data::hidden) {
    std::printf("data: (hidden; -d shows it)\n");
    return;
  }
  host::Secret secret;
  if (store.data(item.id, secret)) {
    std::printf("data: 0x%s  %s\n", hex(secret.view()).c_str(), inQuotes(secret.view()).c_str());
  } else {
    std::printf("data: (cannot be opened with the store's key)\n");
  }
}

nlohmann::ordered_json itemJson(keychain::Store& store, const ItemRecord& item,
                                const std::vector<AclRecord>& acls, Data data, bool& dataOpened) {
  nlohmann::ordered_json out;
  out["class"] = className(item.attributes.itemClass);
  out["label"] = item.attributes.label;
  out["account"] = item.attributes.account;
  out["service"] = item.attributes.service;
  out["access_writes"] = item.accessWrites;
  out["acls"] = nlohmann::ordered_json::array();
  for (const AclRecord& acl : acls) {
    nlohmann::ordered_json entry;
    entry["description"] = acl.description;
    // Null stands for no list and [] for an empty one, which keeps the two cases apart for a JSON
    // reader.
    entry["applications"] = acl.applications ? nlohmann::ordered_json(*acl.applications)
                                             : nlohmann::ordered_json(nullptr);
    out["acls"].push_back(std::move(entry));
  }
  if (data == Data::shown) {
    host::Secret secret;
    const bool opened = store.data(item.id, secret);
    // Combined with the earlier value, so one failure among many items is not lost when a later
    // item opens. The caller must start it at true.
    dataOpened = dataOpened && opened;
    out["data_hex"] =
        opened ? nlohmann::ordered_json(hex(secret.view())) : nlohmann::ordered_json();
  }
  return out;
}

std::string jsonText(const nlohmann::ordered_json& value) {
  // The default handler would throw on invalid UTF-8.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace keychain_tool
