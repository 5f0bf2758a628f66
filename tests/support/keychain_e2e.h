// Shared pieces of the keychain end-to-end tests: a sandbox that also holds the
// administrator's tool, and the store as that tool shows it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e.h"
#include "sqlite_file.h"

namespace e2e {

using testing_support::sqlExec;
using testing_support::sqlValue;

inline constexpr const char* kSharedService = "com.apple.net.racoon";
inline constexpr const char* kSharedAccount = "com.apple.ppp.l2tp";
inline constexpr const char* kRasService = "com.apple.ras";

inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

class KeychainBox : public Sandbox {
 public:
  explicit KeychainBox(Options options = {}) : Sandbox(std::move(options)) {
    for (auto [from, to] : {std::pair{QUON_KEYCHAIN_TOOL_BINARY, kKeychainToolInside},
                            std::pair{QUON_KILL_AT_BINARY, kKillAtInside}}) {
      std::filesystem::copy_file(from, host(to));
      std::filesystem::permissions(host(to), std::filesystem::perms(0755));
    }
  }

  // Runs the tool with these arguments inside the sandbox, as root unless `asUid` is given;
  // `input` is its standard input (none: /dev/null).
  RunResult tool(std::vector<std::string> args, std::optional<uid_t> asUid = std::nullopt,
                 std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), kKeychainToolInside);
    steps::Step step = steps::program(std::move(args));
    if (asUid) step.ids = steps::user(*asUid);
    step.input = std::move(input);
    return runStep(std::move(step));
  }

  // Adds a generic password with the tool.
  void add(const std::string& service, const std::string& account, const std::string& secret) {
    const RunResult r =
        tool({"add-generic-password", "-s", service, "-a", account}, std::nullopt, secret);
    ASSERT_EQ(r.status, 0) << r.err << r.log;
  }

  // Every item, with its data, as the tool's JSON dump shows it.
  nlohmann::json items() {
    const RunResult r = tool({"dump-keychain", "-d", "--json"});
    EXPECT_EQ(r.status, 0) << r.err << r.log;
    EXPECT_EQ(r.err, "");
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  // The data of every item, in creation order, as hex.
  std::vector<std::string> dataOfItems() {
    std::vector<std::string> out;
    for (const auto& item : items()) out.push_back(item.value("data_hex", "?"));
    return out;
  }

  std::string sql(const std::string& query) {
    return sqlValue(host(kStore), query).value_or("<query failed>");
  }
};

// The item the helper makes, as the tool shows it.
inline nlohmann::json sharedSecretItem(std::string_view secret, int accessWrites = 0) {
  const nlohmann::json open = {{"description", kSharedService}, {"applications", nullptr}};
  return {{"class", "genp"},           {"label", kSharedService},       {"account", kSharedAccount},
          {"service", kSharedService}, {"access_writes", accessWrites}, {"acls", {open, open}},
          {"data_hex", hex(secret)}};
}

}  // namespace e2e
