// "directory" against the scripted stand-in for the enrolment tool (support/enrolment_tool.cpp),
// installed beside the helper as /opt/quon/vpnaddkeyagentuser.
#include <string>
#include <vector>

#include "enrolment_e2e.h"
#include "peak_memory.h"

namespace e2e {
namespace {

// A marker chunk, read by the helper: answers to every earlier chunk are in the pipe now.
const std::vector<std::string> kSettle = {"out sync", "drain", "avail"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Directory, Conversations) {
  REQUIRE_SANDBOX();
  const std::string name = std::string("read ") + kAdmin;
  const std::string pass = std::string("read ") + kPassword;
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::vector<std::string> received;
    int status;
  };
  const Case cases[] = {
      {"both prompts, exit 0",
       {kNamePrompt, "read", "out Password:", "read", "exit 0"},
       {name, pass},
       0},
      {"both prompts, exit 1",
       {kNamePrompt, "read", "out Password:", "read", "exit 1"},
       {name, pass},
       255},
      {"exit 255", {"exit 255"}, {}, 255},
      {"exit 2 without prompts", {"out hello\\n", "exit 2"}, {}, 255},
      {"no prompts, exit 0", {"out hello\\n", "err warning\\n", "exit 0"}, {}, 0},
      {"prompts on standard error",
       {"err Enter admin name for node /x: ", "read", "err Password:", "read", "exit 0"},
       {name, pass},
       0},
      {"a name prompt with Password later in the chunk",
       std::vector<std::string>{"out Enter admin name for node /x\\nPassword:", "read"} + kSettle,
       {name, "avail "},
       0},
      {"the password asked twice",
       {"out Password:", "read", "out Password:", "read"},
       {pass, pass},
       0},
      {"the name asked again after the password",
       {kNamePrompt, "read", "out Password:", "read", kNamePrompt, "read"},
       {name, pass, name},
       0},
      {"ended by SIGTERM", {"out Password:", "read", "kill TERM"}, {pass}, 255},
      {"ended by SIGKILL", {"kill KILL"}, {}, 255},
      {"ended by SIGSEGV", {"kill SEGV"}, {}, 255},
      {"end of output before the exit, exit 0", {"close-out", "sleep 100", "exit 0"}, {}, 0},
      {"end of output before the exit, exit 3", {"close-out", "sleep 100", "exit 3"}, {}, 255},
      {"input closed, then a prompt, exit 0",
       {"close-stdin", "out Password:", "drain", "out sync", "drain", "exit 0"},
       {},
       0},
      {"input closed, then a prompt, exit 4",
       {"close-stdin", "out Password:", "drain", "out sync", "drain", "exit 4"},
       {},
       255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    installTool(box);
    setScript(box, c.script);
    expectQuiet(box.run(enrol()), c.status);
    EXPECT_EQ(received(box), c.received);
  }
}

// A chunk is answered only when it begins with a prompt, exactly; reading goes on after it.
TEST(Directory, ChunksThatAreNoPromptAreIgnored) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // each read by the helper on its own
  };
  for (const Case& c : {
           Case{"lower-case password", {"out password:"}},
           Case{"a banner before the prompt", {"out Welcome\\nPassword:"}},
           Case{"a space before the prompt", {"out  Password:"}},
           Case{"the name prompt in capitals", {"out ENTER ADMIN NAME FOR NODE /x:"}},
           Case{"not ASCII after the prompt", {"out Password: \\xc3\\xa9"}},
           Case{"not ASCII in the last byte", {"out Password: 12345\\x80"}},
           Case{"a prompt split over two chunks", {"out Pass", "drain", "out word:"}},
           Case{"the name prompt cut short", {"out Enter admin name for"}},
       }) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    installTool(box);
    setScript(box, c.chunks + std::vector<std::string>{"drain", "out Password:", "read"} + kSettle);
    expectQuiet(box.run(enrol()));
    EXPECT_EQ(received(box),
              (std::vector<std::string>{std::string("read ") + kPassword, "avail "}));
  }
}

TEST(Directory, TheNodeIsTheToolsOnlyArgument) {
  REQUIRE_SANDBOX();
  Sandbox box;
  installTool(box);
  setScript(box, {"exit 0"});
  expectQuiet(box.run({"directory", kAdmin, kPassword, "/Local/Default node", "more", "args"}));
  EXPECT_EQ(recordOf(box, "argv"),
            (std::vector<std::string>{"argv", kEnrolmentTool, "/Local/Default node"}));
}

TEST(Directory, BadArgumentsRunNothing) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  for (const Case& c : {
           Case{"no arguments", {"directory"}},
           Case{"name only", {"directory", kAdmin}},
           Case{"no node", {"directory", kAdmin, kPassword}},
           Case{"name not UTF-8", {"directory", "admin\xff", kPassword, kNode}},
           Case{"password not UTF-8", {"directory", kAdmin, "pa\xc3(ss", kNode}},
           Case{"node not UTF-8", {"directory", kAdmin, kPassword, "/LDAPv3/\xed\xa0\x80"}},
           Case{"empty node", {"directory", kAdmin, kPassword, ""}},
           Case{"relative node", {"directory", kAdmin, kPassword, "LDAPv3/127.0.0.1"}},
           Case{"node like an option", {"directory", kAdmin, kPassword, "-h"}},
           Case{"space before the node", {"directory", kAdmin, kPassword, " /LDAPv3/x"}},
           Case{"a line end in the node", {"directory", kAdmin, kPassword, "/LDAPv3/x\nextra"}},
           Case{"a tab in the node", {"directory", kAdmin, kPassword, "/LDAPv3/\tx"}},
           Case{"an escape in the node", {"directory", kAdmin, kPassword, "/LDAPv3/\x1b[2Jx"}},
           Case{"a delete in the node", {"directory", kAdmin, kPassword, "/LDAPv3/x\x7f"}},
       }) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    installTool(box);
    setScript(box, {"exit 0"});
    expectQuiet(box.run(c.args), 255);
    EXPECT_FALSE(toolRan(box));
  }
}

// The tool runs as root: it must be a file that root alone can change, reached through
// directories that root alone can change.
TEST(Directory, AMissingOrUnsafeToolIsNotRun) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    void (*setUp)(Sandbox&);
  };
  const Case cases[] = {
      Case{"missing", [](Sandbox&) {}},
      Case{"group-writable", [](Sandbox& b) { installTool(b, 0775); }},
      Case{"writable by others", [](Sandbox& b) { installTool(b, 0757); }},
      Case{"owned by the user", [](Sandbox& b) { installTool(b, 0755, kUser); }},
      Case{"its folder group-writable",
           [](Sandbox& b) {
             installTool(b);
             b.mkdir(kHelperDirInside, 0775);
           }},
      Case{"its folder owned by the user",
           [](Sandbox& b) {
             installTool(b);
             b.mkdir(kHelperDirInside, 0755, kUser);
           }},
      Case{"a folder further up writable by others",
           [](Sandbox& b) {
             installTool(b);
             b.mkdir("/opt", 0777);
           }},
      Case{"a link to a safe tool",
           [](Sandbox& b) {
             b.write("/opt/real/tool", testing_support::readFile(QUON_ENROLMENT_TOOL_BINARY), 0755);
             b.symlink("/opt/real/tool", kEnrolmentTool);
           }},
      Case{"a folder", [](Sandbox& b) { b.mkdir(kEnrolmentTool); }},
      Case{"not executable", [](Sandbox& b) { installTool(b, 0644); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    c.setUp(box);
    setScript(box, {"exit 0"});
    expectQuiet(box.run(enrol()), 255);
    EXPECT_FALSE(toolRan(box));
  }
}

TEST(Directory, AScriptToolRuns) {
  REQUIRE_SANDBOX();
  for (const int exitStatus : {0, 3}) {
    SCOPED_TRACE(exitStatus);
    Sandbox box;
    box.write(kEnrolmentTool,
              "#!/bin/sh\nprintf '%s' \"$1\" >/run/quon-test/script-arg\nexit " +
                  std::to_string(exitStatus) + "\n",
              0755);
    expectQuiet(box.run(enrol()), exitStatus == 0 ? 0 : 255);
    EXPECT_EQ(box.read("/run/quon-test/script-arg"), kNode);
  }
}

// The tool is looked for beside the executable the kernel started, never beside the name the
// helper was called by: a link to the helper in another folder, or a forged argv[0], would
// otherwise pick a tool there. The decoy passes every check the real one does.
TEST(Directory, TheToolIsFoundBesideTheRealExecutable) {
  REQUIRE_SANDBOX();
  const std::string asFrontEnd = "exec setpriv --ruid=1000 --euid=0 --clear-groups ";
  // bash -p keeps the effective uid 0 that setpriv leaves it, and "exec -a" sets argv[0].
  const auto forged = [&](const std::string& argv0) {
    return asFrontEnd + "/usr/bin/bash -p -c 'exec -a " + argv0 +
           " /opt/quon/quon-helper \"$@\"' bash \"$@\"";
  };
  struct Case {
    const char* name;
    std::string prefix;
  };
  for (const Case& c : {
           Case{"started through a link", asFrontEnd + "/var/decoy/quon-helper \"$@\""},
           Case{"argv[0] naming the decoy's folder", forged("/var/decoy/quon-helper")},
           Case{"a bare argv[0] in the decoy's folder",
                "cd /var/decoy && " + forged("quon-helper")},
       }) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    installTool(box);
    setScript(box, {kNamePrompt, "read", "out Password:", "read", "exit 0"});
    box.write("/var/decoy/vpnaddkeyagentuser",
              "#!/bin/sh\necho \"the decoy ran\" >/run/quon-test/decoy\n", 0755);
    box.symlink(kHelperInside, "/var/decoy/quon-helper");
    RunOptions o;
    o.prefix = c.prefix;
    expectQuiet(box.run(enrol(), o));
    EXPECT_FALSE(box.exists("/run/quon-test/decoy"));
    EXPECT_EQ(received(box), (std::vector<std::string>{std::string("read ") + kAdmin,
                                                       std::string("read ") + kPassword}));
  }
}

// The tool gets the two pipes and nothing else of the helper's, with a clean signal state,
// whatever the caller left behind.
TEST(Directory, TheToolGetsPipesAndACleanState) {
  REQUIRE_SANDBOX();
  Sandbox box;
  installTool(box);
  setScript(box, {"exit 0"});
  RunOptions hostile;
  hostile.prefix = "exec 5</etc/passwd\ntrap '' PIPE TERM INT HUP";
  expectQuiet(box.run(enrol(), hostile));
  expectPipesAndACleanStart(recordOf(box, "start"));
}

// A caller that ignores SIGCHLD would have the kernel reap the tool on its own, and with it
// the exit status that decides the result.
TEST(Directory, TheResultHoldsWhenTheCallerIgnoresChildSignals) {
  REQUIRE_SANDBOX();
  for (const int exitStatus : {0, 1}) {
    SCOPED_TRACE(exitStatus);
    Sandbox box;
    installTool(box);
    setScript(box, {"exit " + std::to_string(exitStatus)});
    RunOptions careless;
    careless.prefix =
        "exec setpriv --ruid=1000 --euid=0 --clear-groups /bin/quon-stub with-ignored-signals "
        "/opt/quon/quon-helper \"$@\"";
    expectQuiet(box.run(enrol(), careless), exitStatus == 0 ? 0 : 255);
  }
}

TEST(Directory, ThePasswordIsNotInTheProcessList) {
  REQUIRE_SANDBOX();
  Sandbox box;
  installTool(box);
  setScript(box, {"parent-cmdline", "exit 0"});
  expectQuiet(box.run(enrol()));
  const std::vector<std::string> cmdline = recordOf(box, "cmdline");
  ASSERT_EQ(cmdline.size(), 2u);
  const std::string expected = std::string(kHelperInside) + '\0' + "directory" + '\0' + kAdmin +
                               '\0' + std::string(std::string_view(kPassword).size(), '\0') + '\0' +
                               kNode + '\0';
  EXPECT_EQ(cmdline[1], expected);
}

// A long answer to a tool that does not read it must not stop the helper from reading the
// tool's output; a tool that does read gets all of it.
TEST(Directory, ALongPasswordNeverBlocksTheHelper) {
  REQUIRE_SANDBOX();
  std::string password(std::size_t{100} * 1024, 'p');
  for (std::size_t i = 0; i < password.size(); i += 7)
    password[i] = static_cast<char>('a' + i % 26);
  RunOptions bounded;
  bounded.timeout = std::chrono::seconds(30);
  {
    SCOPED_TRACE("a tool that never reads and writes a lot");
    Sandbox box;
    installTool(box);
    setScript(box, {"out Password:", "drain", "flood 1048576", "exit 0"});
    expectQuiet(box.run(enrol(password), bounded));
  }
  {
    SCOPED_TRACE("a tool that reads it all");
    Sandbox box;
    installTool(box);
    setScript(box, {"out Password:", "readn " + std::to_string(password.size()), "exit 0"});
    expectQuiet(box.run(enrol(password), bounded));
    EXPECT_EQ(received(box), std::vector<std::string>{"read " + password});
  }
}

TEST(Directory, AFloodOfOutputKeepsMemoryFlat) {
  REQUIRE_SANDBOX();
  Sandbox box;
  installTool(box);
  setScript(box, {"flood 104857600", "parent-hwm", "exit 0"});
  expectQuiet(box.run(enrol()));
  const std::vector<std::string> hwm = recordOf(box, "hwm");
  ASSERT_EQ(hwm.size(), 2u);
  EXPECT_GT(std::stol(hwm[1]), 0);
  EXPECT_LT(std::stol(hwm[1]), 16 * 1024) << "peak resident memory of the helper, in KiB";
}

// A tool that prompts for the password again and again and never reads an answer: the
// answers waiting to be sent stay bounded, and so does the helper's memory.
TEST(Directory, AToolThatFloodsPromptsAndNeverReadsKeepsMemoryBounded) {
  REQUIRE_SANDBOX();
  // 3,000 answers of 100 KiB each would be 300 MiB if they were all kept.
  const std::string password(std::size_t{100} * 1024, 'p');
  Sandbox box;
  installTool(box);
  setScript(box, {"prompts 3000", "exit 0"});
  RunOptions o = measuringPeaks();
  o.timeout = std::chrono::seconds(120);
  expectQuiet(box.run(enrol(password), o));
  expectWithinMemoryBudget(box);
}

// The wait ends with the tool, not with its output: a process it leaves behind may hold the
// output pipe open for as long as it likes.
TEST(Directory, AGrandchildHoldingTheOutputOpenDoesNotKeepTheHelper) {
  REQUIRE_SANDBOX();
  Sandbox box;
  installTool(box);
  setScript(box, {"grandchild 600", "out bye", "exit 0"});
  RunOptions options;
  options.timeout = std::chrono::seconds(30);
  options.settleExcept = {"sleep"};
  expectQuiet(box.run(enrol(), options));
}

// A stop signal to the helper ends the tool with SIGTERM and fails the command, also when the
// caller left the signal ignored and the tool then exits 0.
TEST(Directory, StopSignalsEndTheToolAndFailTheCommand) {
  REQUIRE_SANDBOX();
  for (const char* sig : {"TERM", "INT", "HUP"}) {
    for (const bool callerIgnores : {false, true}) {
      SCOPED_TRACE(std::string(sig) + (callerIgnores ? ", ignored by the caller" : ""));
      Sandbox box;
      installTool(box);
      setScript(box, {"on-term exit 0", std::string("signal-parent ") + sig, "sleep 60000"});
      RunOptions options;
      if (callerIgnores) options.prefix = "trap '' TERM INT HUP";
      expectQuiet(box.run(enrol(), options), 255);
      EXPECT_FALSE(recordOf(box, "term").empty()) << "the tool got no SIGTERM";
    }
  }
}

}  // namespace
}  // namespace e2e
