// quon-keychain, the administrator's tool, over the sandbox's System keychain store.
#include <string>
#include <vector>

#include "keychain_e2e.h"

namespace e2e {
namespace {

using nlohmann::json;

constexpr const char* kNoStore =
    "quon-keychain: no keychain store at /Library/Keychains/System.keychain\n";

// One line on standard error, nothing on standard output.
void expectError(const RunResult& r, int status, const std::string& line) {
  EXPECT_EQ(r.status, status) << r.log;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, line);
}

TEST(KeychainTool, AddsFindsAndDeletesGenericPasswords) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  const std::string secret("pa55\nword\0\xff", 11);
  RunResult r =
      box.tool("add-generic-password -s svc -a acct -l 'the label'", std::nullopt, secret);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "added: label \"the label\", service \"svc\", account \"acct\"\n");
  EXPECT_EQ(ownerAndMode(box.host(kStore)), "0:0 0600")
      << "the tool makes the store as the helper does";

  r = box.tool("find-generic-password -s svc -w");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, secret + "\n");
  r = box.tool("find-generic-password -s svc -a acct");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "keychain: \"/Library/Keychains/System.keychain\"\n"
            "class: \"genp\"\n"
            "attributes:\n"
            "    \"acct\"<blob>=\"acct\"\n"
            "    \"labl\"<blob>=\"the label\"\n"
            "    \"svce\"<blob>=\"svc\"\n"
            "access writes: 0\n"
            "access: 2 ACLs\n"
            "    entry 0: description \"the label\", applications: \"/opt/quon/quon-keychain\"\n"
            "    entry 1: description \"the label\", applications: \"/opt/quon/quon-keychain\"\n"
            "data: (hidden; -d shows it)\n");
  expectError(box.tool("find-generic-password -s svc -a other"), 1,
              "quon-keychain: no generic password with service \"svc\" and account \"other\"\n");
  expectError(box.tool("add-generic-password -s svc -a acct", std::nullopt, "again"), 1,
              "quon-keychain: an item with service \"svc\" and account \"acct\" already exists\n");

  r = box.tool("dump-keychain -d");
  EXPECT_NE(r.out.find("data: 0x706135350a776f726400ff  \"pa55\\x0aword\\x00\\xff\"\n"),
            std::string::npos)
      << r.out;
  r = box.tool("delete-generic-password -s svc");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deleted: label \"the label\", service \"svc\", account \"acct\"\n");
  EXPECT_EQ(box.items(), json::array());
  expectError(box.tool("delete-generic-password -s svc"), 1,
              "quon-keychain: no generic password with service \"svc\"\n");
}

TEST(KeychainTool, JsonListsEveryItemInCreationOrder) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  box.add("svc", "b", "second-made-first");
  expectQuiet(box.run({"keychain", "shared"}));
  box.add("svc", "a", "");
  const RunResult bad =
      box.shell(std::string(kKeychainToolInside) +
                " add-generic-password -s \"$(printf 'x\\377')\" -a a </dev/null");
  ASSERT_EQ(bad.status, 0) << bad.err;

  const json tool = {{"description", "svc"}, {"applications", {kKeychainToolInside}}};
  const auto item = [&](const char* account, const char* secret) {
    return json{{"class", "genp"},        {"label", "svc"},     {"account", account},
                {"service", "svc"},       {"access_writes", 0}, {"acls", {tool, tool}},
                {"data_hex", hex(secret)}};
  };
  const json items = box.items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], item("b", "second-made-first"));
  EXPECT_EQ(items[1], sharedSecretItem("shared"));
  EXPECT_EQ(items[2], item("a", ""));
  EXPECT_EQ(items[3]["service"], "x\xef\xbf\xbd") << "bytes that are not UTF-8 show as U+FFFD";

  // Without -d no data is shown, in JSON or in text.
  const RunResult r = box.tool("dump-keychain --json");
  ASSERT_EQ(r.status, 0);
  for (const json& i : json::parse(r.out)) EXPECT_FALSE(i.contains("data_hex"));
  const RunResult text = box.tool("dump-keychain");
  EXPECT_EQ(text.out.find("second-made-first"), std::string::npos);
  EXPECT_EQ(text.out.find(hex("second-made-first")), std::string::npos);
  EXPECT_NE(text.out.find("\"svce\"<blob>=\"x\\xff\""), std::string::npos) << text.out;
}

TEST(KeychainTool, ReportsEachProblemInOneLine) {
  REQUIRE_SANDBOX();
  {
    KeychainBox box;
    const Snapshot before = snapshot(box);
    for (const char* args :
         {"dump-keychain", "find-generic-password -s svc", "delete-generic-password -s svc"}) {
      SCOPED_TRACE(args);
      expectError(box.tool(args), 1, kNoStore);
    }
    EXPECT_TRUE(diff(before, snapshot(box)).empty()) << "only adding makes a store";
  }
  KeychainBox box;
  expectQuiet(box.run({"keychain", "s3cret"}));
  expectError(box.tool("dump-keychain -d", kUser), 1,
              "quon-keychain: not permitted to use /Library/Keychains/System.keychain "
              "(run as root)\n");
  box.write(kKey, std::string(32, 'k'), 0400);
  expectError(box.tool("dump-keychain"), 1,
              "quon-keychain: the key /var/db/SystemKey is missing, has the wrong size or does "
              "not open /Library/Keychains/System.keychain\n");
  box.write(kStore, "garbage", 0600);
  expectError(box.tool("dump-keychain"), 1,
              "quon-keychain: /Library/Keychains/System.keychain is not a keychain store this "
              "tool can read\n");
}

TEST(KeychainTool, AWrongCommandLineEndsWithStatusTwo) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  struct Case {
    const char* args;
    const char* problem;
  };
  for (const Case& c : {
           Case{"", "no verb given"},
           Case{"list-keychains", "unknown verb \"list-keychains\""},
           Case{"dump-keychain -w", "unknown option \"-w\" for dump-keychain"},
           Case{"dump-keychain -j", "unknown option \"-j\" for dump-keychain"},
           Case{"find-generic-password -a acct", "find-generic-password needs -s"},
           Case{"add-generic-password -s svc", "add-generic-password needs -a"},
           Case{"delete-generic-password -s", "option -s needs a value"},
       }) {
    SCOPED_TRACE(c.args);
    const RunResult r = box.tool(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("quon-keychain: " + std::string(c.problem) + "\nusage: "))
        << r.err;
  }
  EXPECT_FALSE(box.exists(kStore));
}

}  // namespace
}  // namespace e2e
