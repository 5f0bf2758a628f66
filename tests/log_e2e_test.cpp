// The audit trail an administrator may switch on: what reaches the system log, and that a log
// that is missing, full or switched off changes nothing of what the commands do.
#include <string>
#include <vector>

#include "e2e.h"
#include "syslog_stand_in.h"

namespace e2e {
namespace {

RunOptions withLog(const SyslogStandIn& log) {
  RunOptions options;
  const std::vector<std::string> args = log.bwrapArgs();
  options.bwrapArgs.insert(options.bwrapArgs.end(), args.begin(), args.end());
  return options;
}

std::vector<std::string> messages(SyslogStandIn& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.lines()) out.push_back(messageOf(line));
  return out;
}

void stageChapSecrets(Sandbox& box) {
  box.write(kStagedChapSecrets, "alice * pw *\n", 0644, kUser);
}

TEST(SystemLog, NothingWithoutASoundSettingsFile) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    void (*setUp)(Sandbox&);
  };
  const Case cases[] = {
      {"no settings file", [](Sandbox&) {}},
      {"settings file not root's",
       [](Sandbox& box) {
         box.mkdir("/etc/quon", 0755);
         box.write("/etc/quon/helper.conf", "log = all\n", 0644, kUser);
       }},
      {"settings file others may write",
       [](Sandbox& box) {
         writeLogSettings(box, "all");
         box.write("/etc/quon/helper.conf", "log = all\n", 0666);
       }},
      {"log = off", [](Sandbox& box) { writeLogSettings(box, "off"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    SyslogStandIn log;
    c.setUp(box);
    box.write(kStagedChapSecrets, "x\n", 0600, 0);  // refused: root's alone
    const RunResult r = box.run({"users"}, withLog(log));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
  }
}

TEST(SystemLog, EachRefusalGivesItsLine) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    void (*setUp)(Sandbox&);
    uid_t realUid;
    uid_t effectiveUid;
    std::string expected;
  };
  const std::string staged = std::string("<85>refused ") + kStagedChapSecrets + ": ";
  const Case cases[] = {
      {"the helper's mode changed by hand: it does not become root",
       {"users"},
       stageChapSecrets,
       kUser,
       kUser,
       "<83>become root: EPERM"},
      {"root runs the helper on what the front-end staged",
       {"users"},
       stageChapSecrets,
       0,
       0,
       staged + "owned by uid 1000, not by the caller (uid 0)"},
      {"a hard-linked staged file",
       {"users"},
       [](Sandbox& box) {
         stageChapSecrets(box);
         ASSERT_EQ(
             box.runStep(steps::program({"ln", kStagedChapSecrets, "/tmp/second-name"})).status, 0);
       },
       kUser,
       0,
       staged + "more than one hard link"},
      {"a root-only staged file",
       {"users"},
       [](Sandbox& box) { box.write(kStagedChapSecrets, "x\n", 0600, 0); },
       kUser,
       0,
       staged + "root's and not readable by others"},
      {"a staged file over the size limit",
       {"users"},
       [](Sandbox& box) {
         stageChapSecrets(box);
         ASSERT_EQ(
             box.runStep(steps::program({"truncate", "-s", "16777217", kStagedChapSecrets})).status,
             0);
       },
       kUser,
       0,
       staged + "larger than 16 MiB"},
      {"a staged file that is a link",
       {"users"},
       [](Sandbox& box) { box.symlink("/etc/passwd", kStagedChapSecrets); },
       kUser,
       0,
       staged + "a symbolic link"},
      {"the PPP folder a link",
       {"users"},
       [](Sandbox& box) {
         stageChapSecrets(box);
         box.mkdir("/var/ppp-elsewhere");
         box.symlink("/var/ppp-elsewhere", kPppDir);
       },
       kUser,
       0,
       std::string("<85>refused ") + kPppDir + ": a symbolic link, not a folder"},
      {"a keychain store at 0644",
       {"keychain", "s3cret"},
       [](Sandbox& box) {
         (void)box.run({"keychain", "first"});
         ASSERT_EQ(box.runStep(steps::program({"chmod", "0644", kStore})).status, 0);
       },
       kUser,
       0,
       std::string("<85>refused ") + kStore +
           ": store not root's, or readable or writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    SyslogStandIn log;
    c.setUp(box);
    writeLogSettings(box, "refusals");
    RunOptions options = withLog(log);
    options.realUid = c.realUid;
    options.effectiveUid = c.effectiveUid;
    const RunResult r = box.run(c.args, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    const std::vector<std::string> got = messages(log);
    EXPECT_NE(std::find(got.begin(), got.end(), c.expected), got.end())
        << testing::PrintToString(got);
  }
}

// With `all`, a run's line names the word and the caller, never the text of a word that is no
// command, and no secret argument reaches the log.
TEST(SystemLog, RunsAreLoggedWithoutTheirSecrets) {
  REQUIRE_SANDBOX();
  Sandbox box;
  SyslogStandIn log;
  writeLogSettings(box, "all");
  const RunOptions options = withLog(log);
  EXPECT_EQ(box.run({"hide"}, options).status, 0);
  EXPECT_EQ(box.run({"PasswordInTheWrongPlace"}, options).status, 0);
  EXPECT_EQ(box.run({"keychain", "SharedSECRET"}, options).status, 0);
  EXPECT_EQ(
      box.run({"directory", "adminSECRET", "passSECRET", "/LDAPv3/nodeSECRET"}, options).status,
      255)
      << "no enrolment tool";
  const std::vector<std::string> got = messages(log);
  for (const std::string& m : got) {
    EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
    EXPECT_EQ(m.find("PasswordInTheWrongPlace"), std::string::npos) << m;
  }
  for (const char* run :
       {"<86>hide, caller uid 1000: succeeded", "<86>no command, caller uid 1000: succeeded",
        "<86>keychain, caller uid 1000: succeeded", "<86>directory, caller uid 1000: failed"}) {
    EXPECT_NE(std::find(got.begin(), got.end(), run), got.end())
        << run << " in " << testing::PrintToString(got);
  }
}

// What "uninstall" leaves behind is logged with the reason: a support folder that is a link
// (its target's files stay), a file where the PPP folder was.
TEST(SystemLog, UninstallSaysWhatItLeft) {
  REQUIRE_SANDBOX();
  Sandbox box;
  SyslogStandIn log;
  writeLogSettings(box, "refusals");
  box.write("/var/elsewhere/keep", "x");
  box.mkdir(kApplicationSupport);
  box.symlink("/var/elsewhere", kSupport);
  box.write(kPppDir, "a file, not the folder\n");
  const RunResult r = box.run({"uninstall"}, withLog(log));
  EXPECT_EQ(r.status, 255) << "no shared secret to delete";
  EXPECT_EQ(box.read("/var/elsewhere/keep"), "x");
  EXPECT_EQ(box.read(kPppDir), "a file, not the folder\n");
  EXPECT_EQ(messages(log), (std::vector<std::string>{
                               std::string("<85>refused ") + kPppDir + ": not a folder, and left",
                               std::string("<85>refused ") + kSupport +
                                   ": a symbolic link, so nothing in it was removed"}));
}

// A log that is not there, or whose queue is full and never read, loses the lines: the
// commands still do their work and end with their status. A hang ends in the timeout.
TEST(SystemLog, AMissingOrFullLogNeverHoldsACommand) {
  REQUIRE_SANDBOX();
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full" : "missing");
    Sandbox box;
    SyslogStandIn log;
    writeLogSettings(box, "all");
    RunOptions options = full ? withLog(log) : RunOptions{};
    options.timeout = std::chrono::seconds(30);
    if (full) log.fill();
    stageChapSecrets(box);
    box.write(kStagedUserList, "hidden\n", 0600, 0);  // refused: a line to lose
    RunResult r = box.run({"users"}, options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read(kChapSecrets), "alice * pw *\n");
    r = box.run({"delvpnkey"}, options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 255) << "no item to delete";
    EXPECT_EQ(r.out + r.err, "");
  }
}

}  // namespace
}  // namespace e2e
