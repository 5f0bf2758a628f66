// "show" and "hide" against a private system bus inside the sandbox: the "usersUnlocked"
// signal, its order against the permission change, and silence when no bus answers.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e.h"
#include "private_bus.h"

namespace e2e {
namespace {

void installList(Sandbox& box) { box.write(kUserList, "<plist/>", 0600, 0, 10); }

TEST(UsersUnlocked, ShowPostsOneSignalAfterOpeningTheList) {
  REQUIRE_SANDBOX();
  Sandbox box;
  installList(box);
  box.write(kChapSecrets, "alice * pw *\n", 0600, 0, 10);
  PrivateBus bus(box);
  const RunResult r = box.run({"show"}, bus.options());
  expectQuiet(r);
  ASSERT_TRUE(PrivateBus::complete(r)) << r.log;
  const std::vector<BusSignal> signals = bus.signals();
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].member, "usersUnlocked");
  EXPECT_EQ(signals[0].path, "/com/brindlex/Quon");
  EXPECT_EQ(signals[0].interface, "com.brindlex.Quon");
  EXPECT_EQ(signals[0].signature, "") << "no arguments";
  EXPECT_EQ(signals[0].mode, "0644") << "the list is open before the signal goes out";
  EXPECT_EQ(ownerAndMode(box.host(kUserList)), "0:10 0644");
  EXPECT_EQ(ownerAndMode(box.host(kChapSecrets)), "0:10 0600");
}

// With every permission change slowed down, a signal sent before the change would find the
// list still private. (A real uid of root: the loader ignores LD_PRELOAD in a setuid-like run.)
TEST(UsersUnlocked, TheSignalFollowsTheChangeEvenWhenTheChangeIsSlow) {
  REQUIRE_SANDBOX();
  Sandbox box;
  installList(box);
  std::filesystem::copy_file(QUON_SLOW_FCHMOD_LIBRARY, box.host("/opt/quon/slow-fchmod.so"));
  PrivateBus bus(box);
  RunOptions o = bus.options();
  o.realUid = 0;
  o.env = {"LD_PRELOAD=/opt/quon/slow-fchmod.so"};
  const RunResult r = box.run({"show"}, o);
  expectQuiet(r);
  ASSERT_TRUE(PrivateBus::complete(r));
  const std::vector<BusSignal> signals = bus.signals();
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].mode, "0644");
}

TEST(UsersUnlocked, OneSignalPerShowAndNoneForHide) {
  REQUIRE_SANDBOX();
  using Line = std::vector<std::string>;
  struct Case {
    const char* name;
    bool list;
    std::vector<Line> runs;  // one run of the helper each, during one life of the bus
    std::vector<std::string> modesAtSignal;
    std::string finalMode;
  };
  for (const Case& c : {
           Case{"show twice", true, {{"show"}, {"show"}}, {"0644", "0644"}, "0:10 0644"},
           Case{"hide", true, {{"hide"}}, {}, "0:10 0600"},
           Case{"show, then hide", true, {{"show"}, {"hide"}}, {"0644"}, "0:10 0600"},
           Case{"show without a list", false, {{"show"}}, {"missing"}, ""},
           Case{"hide with an extra argument", true, {{"hide", "show"}}, {}, "0:10 0600"},
       }) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    if (c.list) installList(box);
    PrivateBus bus(box);
    steps::Steps more;
    for (std::size_t i = 1; i < c.runs.size(); ++i) more.push_back(helperStep(c.runs[i]));
    const RunResult r = box.run(c.runs[0], bus.options(more));
    expectQuiet(r);
    ASSERT_TRUE(PrivateBus::complete(r)) << r.log;
    std::vector<std::string> modes;
    for (const BusSignal& s : bus.signals()) {
      EXPECT_EQ(s.member, "usersUnlocked");
      modes.push_back(s.mode);
    }
    EXPECT_EQ(modes, c.modesAtSignal);
    EXPECT_EQ(ownerAndMode(box.host(kUserList)), c.finalMode);
  }
}

// A user list that is no lone regular file (a second name of a file of root's, a FIFO) is
// neither opened to everyone nor made private, and the FIFO never holds the helper up; "show"
// still sends its signal. Both are 0640, which "show" and "hide" would each change.
TEST(UsersUnlocked, AListThatIsNoLoneFileIsLeftAloneAndTheSignalStillGoes) {
  REQUIRE_SANDBOX();
  struct Kind {
    const char* name;
    void (*make)(Sandbox&);
  };
  const Kind kinds[] = {
      {"a hard link to a file of root's that others may not read",
       [](Sandbox& b) {
         b.write("/etc/master.passwd", "root:secret", 0640);
         b.mkdir(kPppDir);
         ASSERT_EQ(::link(b.host("/etc/master.passwd").c_str(), b.host(kUserList).c_str()), 0);
       }},
      {"a FIFO",
       [](Sandbox& b) {
         b.mkdir(kPppDir);
         ASSERT_EQ(::mkfifo(b.host(kUserList).c_str(), 0640), 0);
       }},
  };
  for (const char* command : {"show", "hide"}) {
    for (const Kind& k : kinds) {
      SCOPED_TRACE(std::string(command) + ": " + k.name);
      Sandbox box;
      k.make(box);
      PrivateBus bus(box);
      const Snapshot before = snapshot(box);
      RunOptions o = bus.options();
      o.timeout = std::chrono::seconds(20);
      const RunResult r = box.run({command}, o);
      expectQuiet(r);
      ASSERT_TRUE(PrivateBus::complete(r)) << r.log;
      EXPECT_EQ(bus.signals().size(), std::string_view(command) == "show" ? 1u : 0u);
      EXPECT_TRUE(diff(before, snapshot(box)).empty()) << "the list changed";
    }
  }
}

// The bus is found at its fixed address whatever the caller's environment says, and neither
// the helper nor sd-bus prints anything, also when asked to log.
TEST(UsersUnlocked, TheCallersEnvironmentNeitherMovesTheBusNorMakesItTalk) {
  REQUIRE_SANDBOX();
  for (const uid_t realUid : {kUser, uid_t{0}}) {
    SCOPED_TRACE(realUid);
    Sandbox box;
    installList(box);
    PrivateBus bus(box);
    RunOptions o = bus.options();
    o.realUid = realUid;
    o.env = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/nowhere", "SYSTEMD_LOG_LEVEL=debug",
             "SYSTEMD_LOG_TARGET=console", "SD_BUS_DEBUG=1"};
    const RunResult r = box.run({"show"}, o);
    expectQuiet(r);
    ASSERT_TRUE(PrivateBus::complete(r));
    EXPECT_EQ(bus.signals().size(), 1u);
  }
}

TEST(UsersUnlocked, WithoutABusShowStillOpensTheListQuietly) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    steps::Steps before;
  };
  for (const Case& c : {
           Case{"no socket", {}},
           Case{"a socket nobody listens on", {socketNobodyListensOn()}},
           Case{"a file at the socket's place",
                {steps::writeFile("/run/dbus/system_bus_socket", "x\n")}},
       }) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    installList(box);
    PrivateBus bus(box);  // only to put the tools in place; no daemon runs
    RunOptions o;
    o.before = c.before;
    o.env = {"SYSTEMD_LOG_LEVEL=debug", "SYSTEMD_LOG_TARGET=console"};
    expectQuiet(box.run({"show"}, o));
    EXPECT_EQ(ownerAndMode(box.host(kUserList)), "0:10 0644");
  }
}

// A bus that accepts the connection and then never answers must not keep the helper: the
// run's own time limit is far below sd-bus's default timeouts.
TEST(UsersUnlocked, ABusThatNeverAnswersDoesNotHangTheHelper) {
  REQUIRE_SANDBOX();
  Sandbox box;
  installList(box);
  PrivateBus bus(box);
  RunOptions o;
  steps::Step mute = steps::program({"/bin/quon-buslisten", "mute", "/run/dbus/system_bus_socket"});
  mute.background = true;
  steps::Step listening;
  listening.waitFor = "/run/dbus/system_bus_socket";
  o.before = {mute, listening};
  o.settleExcept = {"quon-buslisten"};
  o.timeout = std::chrono::seconds(15);
  const RunResult r = box.run({"show"}, o);
  expectQuiet(r);
  EXPECT_EQ(ownerAndMode(box.host(kUserList)), "0:10 0644");
}

// The stock tools see the signal as well: a daemon started from a shell, and dbus-monitor.
TEST(UsersUnlocked, DbusMonitorSeesTheSignal) {
  REQUIRE_SANDBOX();
  Sandbox box;
  installList(box);
  PrivateBus bus(box);  // for its bus configuration
  RunOptions o;
  steps::Step monitoring =
      steps::program({"dbus-monitor", "--system", "type='signal',interface='com.brindlex.Quon'"});
  monitoring.env = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket"};
  monitoring.out = "/run/quon-test/monitor";
  monitoring.errToOut = true;
  monitoring.background = true;
  o.before = {steps::program({"dbus-daemon", "--config-file=/run/dbus/quon-system.conf", "--fork",
                              "--nopidfile"}),
              monitoring, steps::program({"sleep", "0.5"})};
  o.after = {steps::program({"sleep", "0.5"})};
  o.settleExcept = {"dbus-daemon", "dbus-monitor"};
  expectQuiet(box.run({"show"}, o));
  const std::string monitor = box.read("/run/quon-test/monitor").value_or("");
  EXPECT_NE(monitor.find("path=/com/brindlex/Quon; interface=com.brindlex.Quon; "
                         "member=usersUnlocked"),
            std::string::npos)
      << monitor;
}

}  // namespace
}  // namespace e2e
