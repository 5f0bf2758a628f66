// quon-keychain, the administrator's tool, over the sandbox's System keychain store and over
// copies of it.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "keychain_e2e.h"
#include "reliability.h"

namespace e2e {
namespace {

using nlohmann::json;

// The full text expected on standard error, line end included, because expectError compares for
// equality. The verbs that read or delete give it; adding makes the store instead.
constexpr const char* kNoStore =
    "quon-keychain: no keychain store at /Library/Keychains/System.keychain\n";
constexpr const char* kTool = kKeychainToolInside;

// The words, one space between them: what a case's trace shows.
std::string spaced(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

// One line on standard error, nothing on standard output.
void expectError(const RunResult& r, int status, const std::string& line) {
  EXPECT_EQ(r.status, status) << r.log;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, line);
}

// Runs `command` on a pseudo-terminal (script), typing each line of `typed` once the prompt for
// it is on the terminal; the tool throws away what is typed before its prompt, as getpass does.
// What the terminal showed is in /tmp/pty.log.
RunResult onTerminal(KeychainBox& box, const std::vector<std::string>& command,
                     const std::vector<std::string>& typed) {
  RunOptions o;
  o.before.push_back(steps::program({"rm", "-f", "/tmp/pty.log"}));
  steps::Step user = steps::program({kStubInside, "type-at-prompts", "/tmp/pty.log", "secret"});
  user.argv.insert(user.argv.end(), typed.begin(), typed.end());
  user.intoNext = true;
  o.before.push_back(std::move(user));
  // script runs its command line through a shell: every word goes quoted.
  std::string line;
  for (const std::string& word : command) line += (line.empty() ? "" : " ") + shellQuote(word);
  return box.runStep(steps::program({"script", "-qfec", line, "/tmp/pty.log"}), o);
}

TEST(KeychainTool, AddsFindsAndDeletesGenericPasswords) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  const std::string secret("pa55\nword\0\xff", 11);
  RunResult r = box.tool({"add-generic-password", "-s", "svc", "-a", "acct", "-l", "the label"},
                         std::nullopt, secret);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "added: label \"the label\", service \"svc\", account \"acct\"\n");
  EXPECT_EQ(ownerAndMode(box.host(kStore)), "0:0 0600")
      << "the tool makes the store as the helper does";

  r = box.tool({"find-generic-password", "-s", "svc", "-w"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, secret + "\n") << "a pipe gets the bytes as they are";
  r = box.tool({"find-generic-password", "-s", "svc", "-a", "acct"});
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
  r = box.tool({"find-generic-password", "-s", "svc", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  json item = box.items()[0];
  item.erase("data_hex");
  EXPECT_EQ(json::parse(r.out, nullptr, false), item) << "the item as the dump shows it";
  expectError(box.tool({"find-generic-password", "-s", "svc", "-a", "other"}), 1,
              "quon-keychain: no generic password with service \"svc\" and account \"other\"\n");
  expectError(box.tool({"add-generic-password", "-s", "svc", "-a", "acct"}, std::nullopt, "again"),
              1,
              "quon-keychain: an item with service \"svc\" and account \"acct\" already exists "
              "(-U replaces its data)\n");

  r = box.tool({"dump-keychain", "-d"});
  EXPECT_NE(r.out.find("data: 0x706135350a776f726400ff  \"pa55\\x0aword\\x00\\xff\"\n"),
            std::string::npos)
      << r.out;
  r = box.tool({"delete-generic-password", "-s", "svc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deleted: label \"the label\", service \"svc\", account \"acct\"\n");
  EXPECT_EQ(box.items(), json::array());
  expectError(box.tool({"delete-generic-password", "-s", "svc"}), 1,
              "quon-keychain: no generic password with service \"svc\"\n");
}

TEST(KeychainTool, JsonListsEveryItemInCreationOrder) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  box.add("svc", "b", "second-made-first");
  expectQuiet(box.run({"keychain", "shared"}));
  ASSERT_EQ(box.tool({"add-generic-password", "-s", "svc", "-a", "a", "--allow-empty"}).status, 0);
  const RunResult bad = box.runStep(
      steps::program({kTool, "add-generic-password", "-s", "x\377", "-a", "a", "--allow-empty"}));
  ASSERT_EQ(bad.status, 0) << bad.err;

  const json tool = {{"description", "svc"}, {"applications", {kTool}}};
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
  const RunResult r = box.tool({"dump-keychain", "--json"});
  ASSERT_EQ(r.status, 0);
  for (const json& i : json::parse(r.out)) EXPECT_FALSE(i.contains("data_hex"));
  const RunResult text = box.tool({"dump-keychain"});
  EXPECT_EQ(text.out.find("second-made-first"), std::string::npos);
  EXPECT_EQ(text.out.find(hex("second-made-first")), std::string::npos);
  EXPECT_NE(text.out.find("\"svce\"<blob>=\"x\\xff\""), std::string::npos) << text.out;
}

// Help and version go to standard output with status 0; nothing is made.
TEST(KeychainTool, HelpAndVersion) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  struct Case {
    std::vector<std::string> args;
    const char* begins;  // the output's first line
  };
  const std::string whole =
      "usage: quon-keychain dump-keychain [-d] [--json] [-k STORE] [--key "
      "KEYFILE]\n";
  const std::string find = "usage: quon-keychain find-generic-password -s SERVICE [-a ACCOUNT]";
  const std::string add = "usage: quon-keychain add-generic-password -s SERVICE -a ACCOUNT";
  const Case cases[] = {
      {{"--help"}, whole.c_str()},
      {{"-h"}, whole.c_str()},
      {{"help"}, whole.c_str()},
      {{"help", "find-generic-password"}, find.c_str()},
      {{"--help", "find-generic-password"}, find.c_str()},
      {{"-h", "add-generic-password"}, add.c_str()},
      {{"find-generic-password", "--help"}, find.c_str()},
      {{"find-generic-password", "-s", "svc", "-h"}, find.c_str()},
      {{"add-generic-password", "-h", "-s", "svc"}, add.c_str()},
      {{"--version"}, "quon-keychain " QUON_VERSION "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(spaced(c.args));
    const RunResult r = box.tool(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with(c.begins)) << r.out;
  }
  EXPECT_NE(box.tool({"help", "dump-keychain"}).out.find("--key KEYFILE"), std::string::npos);
  EXPECT_EQ(box.tool({"-h"}).out, box.tool({"--help"}).out);
  EXPECT_EQ(box.tool({"--help", "dump-keychain"}).out, box.tool({"help", "dump-keychain"}).out);
  EXPECT_FALSE(box.exists(kStore));
}

// -U replaces the data of the item of that service and account and keeps its access: the
// helper's opened ACLs stay open, a tool's application list stays, no access is written.
TEST(KeychainTool, ReplacingTheDataKeepsTheAccess) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  expectQuiet(box.run({"keychain", "old shared"}));
  box.add("svc", "acct", "old");
  const json before = box.items();

  RunResult r = box.tool(
      {"add-generic-password", "-U", "-s", kSharedService, "-a", kSharedAccount, "-l", "ignored"},
      std::nullopt, "new shared");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "updated: label \"com.apple.net.racoon\", service \"com.apple.net.racoon\", account "
            "\"com.apple.ppp.l2tp\" (its access kept)\n");
  r = box.tool({"add-generic-password", "-U", "-s", "svc", "-a", "acct"}, std::nullopt, "new");
  EXPECT_EQ(r.status, 0) << r.err;
  json after = box.items();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], sharedSecretItem("new shared"));
  EXPECT_EQ(after[1]["data_hex"], hex("new"));
  after[1]["data_hex"] = before[1]["data_hex"];
  EXPECT_EQ(after[1], before[1]) << "only the data changed";

  // Without such an item -U adds one, as without it.
  r = box.tool({"add-generic-password", "-U", "-s", "svc", "-a", "other"}, std::nullopt, "added");
  EXPECT_EQ(r.out, "added: label \"svc\", service \"svc\", account \"other\"\n");
  EXPECT_EQ(box.dataOfItems(),
            (std::vector<std::string>{hex("new shared"), hex("new"), hex("added")}));
}

// An empty secret is refused, before anything is made, unless --allow-empty asks for it.
TEST(KeychainTool, AnEmptySecretOnlyWithAllowEmpty) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  const Snapshot before = snapshot(box);
  expectError(box.tool({"add-generic-password", "-s", "svc", "-a", "acct"}), 1,
              "quon-keychain: the secret is empty; nothing was added (--allow-empty stores an "
              "empty one)\n");
  EXPECT_TRUE(diff(before, snapshot(box)).empty()) << "no store and no key were made";
  const RunResult r =
      box.tool({"add-generic-password", "-s", "svc", "-a", "acct", "--allow-empty"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(box.dataOfItems(), std::vector<std::string>{""});
}

// On a terminal the secret is asked for twice, without echo; the line end is not part of it.
TEST(KeychainTool, ASecretTypedOnATerminal) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> typed;
    int status;
    std::vector<std::string> stored;
  };
  const Case cases[] = {
      {"typed twice alike", {}, {"typed secret", "typed secret"}, 0, {hex("typed secret")}},
      {"typed differently", {}, {"typed secret", "typed secrex"}, 1, {}},
      {"empty", {}, {"", ""}, 1, {}},
      {"empty, allowed", {"--allow-empty"}, {"", ""}, 0, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeychainBox box;
    std::vector<std::string> command = {kTool, "add-generic-password", "-s", "svc", "-a", "acct"};
    command.insert(command.end(), c.options.begin(), c.options.end());
    const RunResult r = onTerminal(box, command, c.typed);
    EXPECT_EQ(r.status, c.status) << r.log;
    const std::string shown = box.read("/tmp/pty.log").value_or("");
    EXPECT_NE(shown.find("secret: "), std::string::npos) << shown;
    EXPECT_NE(shown.find("secret again: "), std::string::npos) << shown;
    if (!c.typed[0].empty()) {
      EXPECT_EQ(shown.find(c.typed[0]), std::string::npos) << "no echo";
    }
    EXPECT_EQ(shown.find(c.status == 0 ? "quon-keychain: " : "added: "), std::string::npos)
        << shown;
    if (c.stored.empty()) {
      EXPECT_FALSE(box.exists(kStore));
    } else {
      EXPECT_EQ(box.dataOfItems(), c.stored);
    }
  }
}

// What would refuse the secret is said before the secret is asked for: a store that cannot be
// used, or made, and an item that is there without -U.
TEST(KeychainTool, NoSecretIsAskedForWhatWouldBeRefused) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    std::function<void(KeychainBox&)> setup;
    const char* message;
  };
  const Case cases[] = {
      {"a loose store",
       [](KeychainBox& b) {
         expectQuiet(b.run({"keychain", "s3cret"}));
         ASSERT_EQ(::chmod(b.host(kStore).c_str(), 0644), 0);
       },
       "is root's, mode 0644"},
      {"a folder where no store can be made",
       [](KeychainBox& b) { ASSERT_EQ(::chmod(b.host(kKeychains).c_str(), 0775), 0); },
       "cannot make a store at"},
      {"the item is there", [](KeychainBox& b) { b.add("svc", "acct", "old"); },
       "already exists (-U replaces its data)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeychainBox box;
    c.setup(box);
    const Snapshot before = snapshot(box, {"/Library", "/var"});
    const RunResult r =
        onTerminal(box, {kTool, "add-generic-password", "-s", "svc", "-a", "acct"}, {});
    EXPECT_EQ(r.status, 1) << r.log;
    const std::string shown = box.read("/tmp/pty.log").value_or("");
    EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
    EXPECT_NE(shown.find(c.message), std::string::npos) << shown;
    EXPECT_TRUE(diff(before, snapshot(box, {"/Library", "/var"})).empty());
  }
}

// -w escapes what a terminal would act on (a title, the clipboard, a clear screen) when it
// writes to one, and hands a pipe the bytes as they are.
TEST(KeychainTool, TheSecretIsEscapedOnATerminalOnly) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  const std::string secret = "\x1b]52;c;cHduZWQ=\a\x1b]0;title\a\x1b[2J\\ok\xff\n";
  box.add("svc", "acct", secret);
  const std::string find = std::string(kTool) + " find-generic-password -s svc -w";
  steps::Step piped = steps::program({kTool, "find-generic-password", "-s", "svc", "-w"});
  piped.out = "/tmp/piped";
  RunResult r = box.runStep(piped);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(box.read("/tmp/piped"), secret + "\n");

  steps::Step terminal = steps::program({"script", "-qec", find, "/tmp/pty.log"});
  terminal.out = "/dev/null";
  r = box.runStep(terminal);
  ASSERT_EQ(r.status, 0) << r.log;
  const std::string shown = box.read("/tmp/pty.log").value_or("");
  EXPECT_NE(shown.find("\\x1b]52;c;cHduZWQ=\\x07\\x1b]0;title\\x07\\x1b[2J\\x5cok\\xff\\x0a\r\n"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << "no escape byte reached the terminal";
}

// -k and --key read another store, a backup's, read-only and wherever it lies (here in a
// folder anyone may write): nothing of it changes, a journal that holds an unfinished write is
// not rolled back, and none is made where there is none.
TEST(KeychainTool, ReadsACopyOfAStoreWhereItLies) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  expectQuiet(box.run({"keychain", "backed up"}));
  RunOptions backup;
  backup.before = {steps::program({"mkdir", "-p", "/var/backups/kc"}),
                   steps::program({"cp", "-p", kStore, kKey, "/var/backups/kc/"})};
  ASSERT_EQ(box.runStep(steps::program({"chmod", "777", "/var/backups/kc"}), backup).status, 0);
  expectQuiet(box.run({"keychain", "current"}));
  // The arguments with those that name the copy after them.
  const auto copy = [](std::vector<std::string> args) {
    args.insert(args.end(),
                {"-k", "/var/backups/kc/System.keychain", "--key", "/var/backups/kc/SystemKey"});
    return args;
  };

  const Snapshot before = snapshot(box);
  RunResult r = box.tool(copy({"find-generic-password", "-w", "-s", "com.apple.net.racoon"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "backed up\n");
  r = box.tool(copy({"dump-keychain", "-d", "--json"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out, nullptr, false), json::array({sharedSecretItem("backed up")}));
  r = box.tool(copy({"dump-keychain"}));
  EXPECT_TRUE(r.out.starts_with("keychain: \"/var/backups/kc/System.keychain\"\n")) << r.out;
  EXPECT_EQ(box.dataOfItems(), std::vector<std::string>{hex("current")});
  EXPECT_TRUE(diff(before, snapshot(box)).empty()) << "no journal is made beside the copy";

  // A journal that holds an unfinished write stays as it is.
  box.write("/var/backups/kc/System.keychain-journal", std::string("\xd9\xd5\x05\xf9 write", 10),
            0600);
  const Snapshot withJournal = snapshot(box);
  r = box.tool(copy({"dump-keychain", "-d", "--json"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "quon-keychain: warning: /var/backups/kc/System.keychain-journal holds an unfinished "
            "write, which is not rolled back here: the items show as the store file holds them\n");
  EXPECT_EQ(json::parse(r.out, nullptr, false), json::array({sharedSecretItem("backed up")}));
  EXPECT_TRUE(diff(withJournal, snapshot(box)).empty());

  // Another store's key, and no key at all.
  box.write("/var/backups/other-key", std::string(32, 'k'), 0400);
  expectError(box.tool({"dump-keychain", "-k", "/var/backups/kc/System.keychain", "--key",
                        "/var/backups/other-key"}),
              1,
              "quon-keychain: the key /var/backups/other-key does not open "
              "/var/backups/kc/System.keychain: it is not that store's key\n");
  expectError(
      box.tool({"dump-keychain", "-k", "/var/backups/kc/System.keychain", "--key", "/var/nokey"}),
      1,
      "quon-keychain: no key at /var/nokey for the store /var/backups/kc/System.keychain "
      "(restore the key kept with it)\n");
}

// Each problem is one line that names the path and the cause, and nothing is made or changed.
TEST(KeychainTool, ReportsEachProblemInOneLine) {
  REQUIRE_SANDBOX();
  {
    KeychainBox box;
    const Snapshot before = snapshot(box);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"dump-keychain"},
          std::vector<std::string>{"find-generic-password", "-s", "svc"},
          std::vector<std::string>{"delete-generic-password", "-s", "svc"}}) {
      SCOPED_TRACE(spaced(args));
      expectError(box.tool(args), 1, kNoStore);
    }
    EXPECT_TRUE(diff(before, snapshot(box)).empty()) << "only adding makes a store";
  }
  struct Case {
    const char* name;
    std::function<void(Sandbox&)> setup;
    const char* message;
  };
  const Case cases[] = {
      {"a loose store", [](Sandbox& b) { ASSERT_EQ(::chmod(b.host(kStore).c_str(), 0644), 0); },
       "/Library/Keychains/System.keychain is root's, mode 0644: a store must be root's and "
       "closed to group and others, so it is not used (chown root "
       "/Library/Keychains/System.keychain; chmod 600 /Library/Keychains/System.keychain)"},
      {"a loose key", [](Sandbox& b) { ASSERT_EQ(::chmod(b.host(kKey).c_str(), 0444), 0); },
       "the key /var/db/SystemKey is root's, mode 0444: a key must be root's and closed to group "
       "and others, so it is not used (chown root /var/db/SystemKey; chmod 400 "
       "/var/db/SystemKey)"},
      {"another key", [](Sandbox& b) { b.write(kKey, std::string(32, 'k'), 0400); },
       "the key /var/db/SystemKey does not open /Library/Keychains/System.keychain: it is not "
       "that store's key"},
      {"a short key", [](Sandbox& b) { b.write(kKey, "short", 0400); },
       "the key /var/db/SystemKey is a link, not a regular file, or not 32 bytes long"},
      {"no key", [](Sandbox& b) { ASSERT_EQ(::unlink(b.host(kKey).c_str()), 0); },
       "no key at /var/db/SystemKey for the store /Library/Keychains/System.keychain (restore the "
       "key kept with it)"},
      {"a write-ahead log", [](Sandbox& b) { b.write(std::string(kStore) + "-wal", "", 0600); },
       "/Library/Keychains/System.keychain-wal is beside the store: SQLite would fold that "
       "write-ahead log into it, so the store is not used"},
      {"a journal others may read",
       [](Sandbox& b) {
         ASSERT_EQ(::chmod(b.host(std::string(kStore) + "-journal").c_str(), 0644), 0);
       },
       "/Library/Keychains/System.keychain-journal is not a file of root's alone (root's, mode "
       "0644): SQLite would roll it back into the store, so the store is not used"},
      {"a folder others may write",
       [](Sandbox& b) { ASSERT_EQ(::chmod(b.host(kKeychains).c_str(), 0777), 0); },
       "the store /Library/Keychains/System.keychain is not used: /Library/Keychains may be "
       "written by its group or others (mode 0777), so someone else could swap the files root "
       "reads and writes there (make /Library/Keychains a folder of root's that group and others "
       "may not write)"},
      {"a key folder of another user",
       [](Sandbox& b) { ASSERT_EQ(::chown(b.host(kVarDb).c_str(), kUser, 0), 0); },
       "the store /Library/Keychains/System.keychain is not used: /var/db is alice's, not "
       "root's, so someone else could swap the files root reads and writes there (make /var/db "
       "a folder of root's that group and others may not write)"},
      {"not a database", [](Sandbox& b) { b.write(kStore, std::string(4096, 'x'), 0600); },
       "/Library/Keychains/System.keychain is not a keychain store of ours (another kind of "
       "file, another layout, or damaged); it is left as it is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeychainBox box;
    expectQuiet(box.run({"keychain", "s3cret"}));
    c.setup(box);
    const Snapshot before = snapshot(box, {"/Library", "/var"});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"dump-keychain"},
          std::vector<std::string>{"find-generic-password", "-s", "svc"}}) {
      expectError(box.tool(args), 1, "quon-keychain: " + std::string(c.message) + "\n");
    }
    expectError(box.tool({"add-generic-password", "-s", "svc", "-a", "acct"}, std::nullopt, "x"), 1,
                "quon-keychain: " + std::string(c.message) + "\n");
    EXPECT_TRUE(diff(before, snapshot(box, {"/Library", "/var"})).empty());
  }
  KeychainBox box;
  expectQuiet(box.run({"keychain", "s3cret"}));
  expectError(box.tool({"dump-keychain", "-d"}, kUser), 1,
              "quon-keychain: not permitted to read /Library/Keychains/System.keychain or its key "
              "/var/db/SystemKey (run as root)\n");
}

// A write that fails names the store and SQLite's reason, and the store stays as it was.
TEST(KeychainTool, AFailedWriteNamesTheStoreAndTheCause) {
  REQUIRE_STRACE();
  struct Case {
    std::vector<std::string> args;
    const char* injection;
    const char* message;
  };
  const Case cases[] = {
      {{"add-generic-password", "-s", "svc", "-a", "new"},
       "pwrite64:error=ENOSPC",
       "the item could not be added to /Library/Keychains/System.keychain: database or disk is "
       "full"},
      {{"add-generic-password", "-U", "-s", kSharedService, "-a", kSharedAccount},
       "pwrite64:error=EIO",
       "the item's data could not be replaced in /Library/Keychains/System.keychain: disk I/O "
       "error"},
      {{"delete-generic-password", "-s", kSharedService, "-a", kSharedAccount},
       "fsync,fdatasync:error=EIO",
       "the item could not be deleted from /Library/Keychains/System.keychain: disk I/O error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(spaced(c.args));
    KeychainBox box;
    expectQuiet(box.run({"keychain", "s3cret"}));
    const json before = box.items();
    steps::Step traced = steps::program({"strace", "-f", "-qqq", "-o", "/dev/null", "-e",
                                         std::string("inject=") + c.injection, kTool});
    traced.argv.insert(traced.argv.end(), c.args.begin(), c.args.end());
    traced.input = "new secret";
    traced.env = {"LSAN_OPTIONS=detect_leaks=0"};  // LeakSanitizer cannot run under a tracer.
    expectError(box.runStep(traced), 1, "quon-keychain: " + std::string(c.message) + "\n");
    EXPECT_EQ(box.items(), before);
  }
}

// A store that cannot be made leaves nothing behind, not even its key or the key's folder, for
// the tool as for the helper: a folder its group may write, a read-only one, a full one.
TEST(KeychainTool, NothingIsMadeWhereTheStoreCannotGo) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    mode_t folderMode;  // of /Library/Keychains
    bool keyFolder;     // whether /var/db is there
    std::vector<std::string> (*mount)(const Sandbox&);
    bool filled;  // by a file as large as it takes, before each command
    const char* message;
  };
  const auto none = [](const Sandbox&) { return std::vector<std::string>{}; };
  const Case cases[] = {
      {"a folder its group may write", 0775, false, none, false,
       "cannot make a store at /Library/Keychains/System.keychain: /Library/Keychains may be "
       "written by its group or others (mode 0775); nothing was made"},
      {"a read-only folder", 0755, false,
       [](const Sandbox& b) {
         return std::vector<std::string>{"--ro-bind", b.host(kKeychains), kKeychains};
       },
       false,
       "cannot make a store at /Library/Keychains/System.keychain: /Library/Keychains is on a "
       "read-only file system; nothing was made"},
      // The key goes in first, and is taken away again.
      {"a full folder", 0755, true,
       [](const Sandbox&) {
         return std::vector<std::string>{"--size", "65536", "--tmpfs", kKeychains};
       },
       true, "/Library/Keychains/System.keychain could not be used (an I/O error or a full disk)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeychainBox box;
    ASSERT_EQ(::chmod(box.host(kKeychains).c_str(), c.folderMode), 0);
    if (!c.keyFolder) {
      ASSERT_EQ(::rmdir(box.host(kVarDb).c_str()), 0);
    }
    RunOptions o;
    o.bwrapArgs = c.mount(box);
    if (c.filled) {
      steps::Step zeros = steps::program({"head", "-c", "1000000", "/dev/zero"});
      zeros.out = "/Library/Keychains/.fill";
      zeros.mayFail = true;  // the folder is full before the end
      o.before = {zeros};
    }
    const Snapshot before = snapshot(box, {"/Library", "/var"});
    steps::Step add = steps::program({kTool, "add-generic-password", "-s", "svc", "-a", "acct"});
    add.input = "x";
    expectError(box.runStep(add, o), 1, "quon-keychain: " + std::string(c.message) + "\n");
    expectQuiet(box.run({"keychain", "s3cret"}, o));
    EXPECT_TRUE(diff(before, snapshot(box, {"/Library", "/var"})).empty());
  }
}

// The bash completion offers each verb's own options, as its help lists them, and file names
// after an option that takes a store or a key.
TEST(KeychainTool, TheCompletionOffersWhatEachVerbTakes) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  box.write("/opt/quon/completion", readFile(QUON_KEYCHAIN_COMPLETION));
  box.write("/opt/quon/complete",
            ". /opt/quon/completion\nCOMP_WORDS=(\"$@\")\nCOMP_CWORD=$(($# - 1))\n"
            "_quon_keychain\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n");
  const auto completions = [&box](const std::vector<std::string>& words) {
    std::vector<std::string> argv{"bash", "/opt/quon/complete", "quon-keychain"};
    argv.insert(argv.end(), words.begin(), words.end());
    const RunResult r = box.runStep(steps::program(std::move(argv)));
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.insert(line);
    }
    return out;
  };
  // "  -k, --keychain STORE  ..." names -k and --keychain; "  -s SERVICE  ..." names -s.
  const auto namedOptions = [](const std::string& line) {
    std::vector<std::string> out;
    for (std::size_t at = 2; line.size() > at && line.compare(at, 1, "-") == 0;) {
      const std::size_t end = line.find_first_of(", ", at);
      out.push_back(line.substr(at, end - at));
      if (end == std::string::npos || line.compare(end, 3, ", -") != 0) break;
      at = end + 2;
    }
    return out;
  };
  std::set<std::string> verbs{"help", "--help", "-h", "--version"};
  for (const char* verb : {"dump-keychain", "add-generic-password", "find-generic-password",
                           "delete-generic-password"}) {
    SCOPED_TRACE(verb);
    verbs.insert(verb);
    std::set<std::string> listed;
    std::istringstream help(box.tool({"help", verb}).out);
    for (std::string line; std::getline(help, line);) {
      if (!line.starts_with("  -")) continue;
      for (const std::string& name : namedOptions(line)) listed.insert(name);
    }
    EXPECT_EQ(completions({verb, ""}), listed);
  }
  EXPECT_EQ(completions({""}), verbs);
  for (const char* help : {"help", "--help", "-h"}) {
    SCOPED_TRACE(help);
    EXPECT_EQ(completions({help, "d"}),
              (std::set<std::string>{"dump-keychain", "delete-generic-password"}));
  }
  EXPECT_EQ(completions({"dump-keychain", "-k", "/var/d"}), std::set<std::string>{"/var/db"});
  EXPECT_EQ(completions({"find-generic-password", "-s", ""}), std::set<std::string>{})
      << "a service is not completed";
}

TEST(KeychainTool, AWrongCommandLineEndsWithStatusTwo) {
  REQUIRE_SANDBOX();
  KeychainBox box;
  struct Case {
    std::vector<std::string> args;
    const char* problem;
  };
  for (const Case& c : {
           Case{{}, "no verb given"},
           Case{{"list-keychains"}, "unknown verb \"list-keychains\""},
           Case{{"help", "list-keychains"}, "unknown verb \"list-keychains\""},
           Case{{"--help", "list-keychains"}, "unknown verb \"list-keychains\""},
           Case{{"-h", "dump-keychain", "find-generic-password"}, "-h takes at most one verb"},
           Case{{"dump-keychain", "-w"}, "unknown option \"-w\" for dump-keychain"},
           Case{{"dump-keychain", "-j"}, "unknown option \"-j\" for dump-keychain"},
           Case{{"delete-generic-password", "-s", "svc", "-k", "/x"},
                "unknown option \"-k\" for "
                "delete-generic-password"},
           Case{{"add-generic-password", "-s", "svc", "-a", "acct", "--key", "/x"},
                "unknown option \"--key\" for "
                "add-generic-password"},
           Case{{"find-generic-password", "-a", "acct"}, "find-generic-password needs -s"},
           Case{{"find-generic-password", "-s", "svc", "-w", "--json"},
                "-w and --json exclude each other"},
           Case{{"add-generic-password", "-s", "svc"}, "add-generic-password needs -a"},
           Case{{"delete-generic-password", "-s"}, "option -s needs a value"},
           Case{{"dump-keychain", "--keychain"}, "option --keychain needs a value"},
       }) {
    SCOPED_TRACE(spaced(c.args));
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
