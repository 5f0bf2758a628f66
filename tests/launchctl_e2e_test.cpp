// launchctl, the service loader, in the sandbox: what it refuses before it asks systemd
// anything, and what it says when no systemd answers. The sandbox has its own /etc, /run and
// /Library, and no systemd; the booted Debian of scripts/booted.sh runs the loader against a
// real one.
#include <filesystem>
#include <string>
#include <vector>

#include "e2e.h"

namespace e2e {
namespace {

constexpr const char* kLoaderInside = "/opt/quon/launchctl";
constexpr const char* kList = "/Library/LaunchDaemons/com.example.job.plist";
constexpr const char* kOverrides = "/etc/quon-launchctl/overrides.plist";

// A list of the job com.example.job with these entries after its Label.
std::string list(const std::string& entries) {
  return "<plist version=\"1.0\"><dict><key>Label</key><string>com.example.job</string>" + entries +
         "</dict></plist>";
}
const std::string kSleep =
    "<key>ProgramArguments</key><array><string>/bin/sleep</string>"
    "<string>600</string></array><key>RunAtLoad</key><true/>";

// What the loader says when neither of systemd's sockets answers.
const std::string kNoSystemd =
    "launchctl: systemd is not reachable: not on its socket unix:path=/run/systemd/private (No "
    "such file or directory) nor on the system bus unix:path=/run/dbus/system_bus_socket (No "
    "such file or directory); is systemd running?\n";

class LoaderBox : public Sandbox {
 public:
  LoaderBox() {
    std::filesystem::copy_file(QUON_LAUNCHCTL_BINARY, host(kLoaderInside));
    std::filesystem::permissions(host(kLoaderInside), std::filesystem::perms(0755));
  }
  RunResult loader(std::vector<std::string> args) {
    args.insert(args.begin(), kLoaderInside);
    return runStep(steps::program(std::move(args)));
  }
};

std::string about(const std::string& path, const std::string& line) {
  return "launchctl: " + path + ": " + line + "\n";
}

// Each list launchctl refuses is named with the reason, and nothing reaches systemd: the
// refusals come before any connection, which here would fail with its own message.
TEST(Launchctl, RefusesListsBeforeAskingSystemd) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    uid_t owner;
    std::string message;
  };
  const std::string dubious = about(kList, "Dubious ownership on file (skipping)");
  const Case cases[] = {
      {"a list of another user's", list(kSleep), 0644, kUser, dubious},
      {"a list group may write", list(kSleep), 0664, 0, dubious},
      {"a list others may write", list(kSleep), 0646, 0, dubious},
      {"a value of the wrong type", list(kSleep + "<key>Nice</key><string>5</string>"), 0644, 0,
       about(kList, "the value of \"Nice\" is not an integer (skipping)")},
      {"KeepAlive of the wrong type", list(kSleep + "<key>KeepAlive</key><integer>1</integer>"),
       0644, 0,
       about(kList, "the value of \"KeepAlive\" is neither a boolean nor a dictionary (skipping)")},
      {"no program", list("<key>RunAtLoad</key><true/>"), 0644, 0,
       about(kList, "it has neither \"Program\" nor \"ProgramArguments\" (skipping)")},
      {"not a property list", "<plist><dict><key>", 0644, 0,
       about(kList, "not a property list that can be read (skipping)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoaderBox box;
    box.write(kList, c.content, c.mode, c.owner, c.owner);
    const RunResult r = box.loader({"load", "-w", kList});
    EXPECT_EQ(r.status, 1) << r.log;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "launchctl: nothing found to load\n");
    EXPECT_FALSE(box.exists(kOverrides)) << "a refused list records nothing";
  }
}

// A link in the lists' place is never followed, even to a list that would load.
TEST(Launchctl, ALinkIsDubious) {
  REQUIRE_SANDBOX();
  LoaderBox box;
  box.write("/Library/real.plist", list(kSleep));
  box.symlink("/Library/real.plist", kList);
  const RunResult r = box.loader({"load", kList});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, about(kList, "Dubious ownership on file (skipping)") +
                       "launchctl: nothing found to load\n");
}

// A list that would load, with a key the loader leaves out: one line names the key, -w
// records the job as enabled, and the missing systemd is named with both of its sockets.
TEST(Launchctl, WarnsOfIgnoredKeysAndNamesTheBusWithoutSystemd) {
  REQUIRE_SANDBOX();
  LoaderBox box;
  box.write(kList, list(kSleep + "<key>MachServices</key><dict/>"));
  const RunResult r = box.loader({"load", "-w", kList});
  EXPECT_EQ(r.status, 1) << r.log;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      about(kList, "ignoring the key \"MachServices\", which this loader does not carry out") +
          kNoSystemd);
  const std::optional<std::string> overrides = box.read(kOverrides);
  ASSERT_TRUE(overrides);
  EXPECT_NE(overrides->find("<key>com.example.job</key>"), std::string::npos) << *overrides;
  // Root's, and only root's to read (the group is the helper's usual one, wheel where it is).
  const std::string ownership = ownerAndMode(box.host(kOverrides));
  EXPECT_TRUE(ownership.starts_with("0:") && ownership.ends_with(" 0600")) << ownership;
}

// Every verb that needs systemd says so, naming the bus, and fails; the usage errors say how.
TEST(Launchctl, VerbsWithoutSystemdAndUsageErrors) {
  REQUIRE_SANDBOX();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // its first line
  };
  const std::string usage = "usage: launchctl load [-w] [-F] PATH...\n";
  const Case cases[] = {
      {{"start", "com.example.job"}, 1, kNoSystemd},
      {{"stop", "com.example.job"}, 1, kNoSystemd},
      {{"list"}, 1, kNoSystemd},
      {{"list", "com.example.job"}, 1, kNoSystemd},
      {{"unload", "/Library/LaunchDaemons"}, 1, kNoSystemd},
      {{"load", "/Library/LaunchDaemons/none.plist"}, 1, "launchctl: nothing found to load\n"},
      {{"load", "/Library/Empty"}, 1, "launchctl: nothing found to load\n"},
      {{"load"}, 2, usage},
      {{"load", "-x", "/Library/LaunchDaemons"}, 2, usage},
      {{"unload", "-F", "/Library/LaunchDaemons"}, 2, usage},
      {{"start"}, 2, usage},
      {{"bootstrap", "system"}, 2, "launchctl: unrecognized subcommand \"bootstrap\"\n"},
  };
  LoaderBox box;
  box.write(kList, list(kSleep));
  box.mkdir("/Library/Empty");
  for (const Case& c : cases) {
    std::string words;
    for (const std::string& word : c.args) words += " " + word;
    SCOPED_TRACE(words);
    const RunResult r = box.loader(c.args);
    EXPECT_EQ(r.status, c.status) << r.log;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err) << r.err;
  }
}

// A disabled job is not loaded without -w or -F, and the override store beats the list's key.
TEST(Launchctl, DisabledJobsAreSkipped) {
  REQUIRE_SANDBOX();
  LoaderBox box;
  box.write(kList, list(kSleep + "<key>Disabled</key><true/>"));
  RunResult r = box.loader({"load", kList});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "launchctl: nothing found to load\n");
  for (const char* option : {"-w", "-F"}) {
    r = box.loader({"load", option, kList});
    EXPECT_EQ(r.err, kNoSystemd) << option << " loads it";
  }
  // -w recorded it as enabled: now a plain load takes it too.
  r = box.loader({"load", kList});
  EXPECT_EQ(r.err, kNoSystemd);
}

// "stopServer" starts unload -w of both its lists at once: every one is recorded, none undoes
// another's record.
TEST(Launchctl, WritersAtOnceEachKeepTheirRecord) {
  REQUIRE_SANDBOX();
  LoaderBox box;
  constexpr int kJobs = 12;
  std::string script;
  for (int i = 0; i < kJobs; ++i) {
    const std::string label = "com.example.job" + std::to_string(i);
    std::string list = "<plist version=\"1.0\"><dict><key>Label</key><string>";
    list.append(label).append("</string>").append(kSleep).append("</dict></plist>");
    box.write("/Library/LaunchDaemons/" + label + ".plist", list);
    script.append(kLoaderInside).append(" unload -w /Library/LaunchDaemons/");
    script.append(label).append(".plist 2>/dev/null & ");
  }
  const RunResult r = box.shell(script + "wait");
  EXPECT_EQ(r.status, 0) << r.log;
  const std::optional<std::string> overrides = box.read(kOverrides);
  ASSERT_TRUE(overrides);
  for (int i = 0; i < kJobs; ++i) {
    const std::string key = "<key>com.example.job" + std::to_string(i) + "</key>";
    EXPECT_NE(overrides->find(key), std::string::npos) << key << " lost:\n" << *overrides;
  }
}

TEST(Launchctl, HelpAndVersion) {
  REQUIRE_SANDBOX();
  LoaderBox box;
  RunResult r = box.loader({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("launchctl (quon-launchctl) ") + QUON_VERSION + "\n");
  r = box.loader({"help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "usage: launchctl load [-w] [-F] PATH...\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace e2e
