// quon-doctor in the sandbox: a healthy setup gives no "fail", each broken setup exactly the
// finding that names what broke, and no run changes anything.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "keychain_e2e.h"
#include "private_bus.h"

namespace e2e {
namespace {

using nlohmann::json;

constexpr gid_t kQuonGid = 999;
// Everything a run could change; the sandbox's own records in /run are left out.
const std::initializer_list<const char*> kEverywhere = {"/Library", "/etc", "/tmp", "/var",
                                                        "/System",  "/opt", "/bin"};

// A keychain sandbox that also holds quon-doctor.
class DoctorBox : public KeychainBox {
 public:
  explicit DoctorBox(Options options = {}) : KeychainBox(std::move(options)) {
    std::filesystem::copy_file(QUON_DOCTOR_BINARY, host(kDoctorInside));
    std::filesystem::permissions(host(kDoctorInside), std::filesystem::perms(0755));
  }

  // Runs the doctor as root; every run must leave the sandbox as it was. A `script` runs first
  // in the doctor's own mount namespace, so that what it mounts or unmounts ends with the doctor
  // and the run's closing steps still find /proc.
  RunResult doctor(const std::vector<std::string>& args = {"--json", "--helper", kHelperInside},
                   const RunOptions& options = {}, const std::string& script = "") {
    const Snapshot before = snapshot(*this, kEverywhere);
    std::vector<std::string> argv;
    if (!script.empty())
      argv = {"unshare", "--mount", "/bin/sh", "-c", script + " && exec \"$@\"", "sh"};
    argv.push_back(kDoctorInside);
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = runStep(steps::program(std::move(argv)), options);
    const std::vector<Change> changes = diff(before, snapshot(*this, kEverywhere));
    for (const Change& c : changes) ADD_FAILURE() << "the doctor changed " << c.path;
    return r;
  }

  // The status of each check, from the JSON report.
  std::map<std::string, std::string> findings(const RunOptions& options = {}) {
    const RunResult r = doctor({"--json", "--helper", kHelperInside}, options);
    EXPECT_EQ(r.err, "");
    std::map<std::string, std::string> out;
    const json report = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(report.is_array()) << r.out;
    bool failed = false;
    for (const json& f : report) {
      out[f.value("check", "?")] = f.value("status", "?");
      failed = failed || f.value("status", "") == "fail";
    }
    EXPECT_EQ(r.status, failed ? 1 : 0) << r.out;
    EXPECT_EQ(out.size(), report.size()) << "one finding a check";
    return out;
  }
};

// An L2TP list the loader carries out whole (every key is one of its table), with `extra`
// entries, as "startServer" leaves it.
std::string l2tpList(const std::string& extra = "") {
  return "<plist version=\"1.0\"><dict><key>Label</key><string>com.brindlex.ppp.l2tp</string>"
         "<key>ProgramArguments</key><array><string>/usr/sbin/l2tp-server</string>"
         "<string>-f</string></array><key>KeepAlive</key><true/>" +
         extra + "<key>Disabled</key><false/></dict></plist>";
}

// What the package and the front-end leave on a working machine: the group quon with alice in
// it, the helper set-user-id root for that group, the keychain, the installed files.
void makeHealthy(DoctorBox& box) {
  box.write("/etc/group",
            "root:x:0:\nwheel:x:10:root\nalice:x:1000:\nmallory:x:1001:\nquon:x:999:alice\n");
  expectQuiet(box.run({"keychain", "s3cret"}));
  stage(box, kStagedUserList, "<plist version=\"1.0\"><dict/></plist>");
  stage(box, kStagedChapSecrets, "alice * secret *\n");
  stage(box, kStagedConfig, activeServers({kL2tpId}));
  stage(box, kStagedL2tp, l2tpList());
  stage(box, kStagedPptp, fixtureBytes("launchd/sampled.plist"));
  for (const char* word : {"users", "remote-access", "copystartup", "startServer"}) {
    expectQuiet(box.run({word}));
  }
  // The bit is only looked at: bubblewrap's no_new_privs would make it do nothing anyway.
  ASSERT_EQ(::chown(box.host(kHelperInside).c_str(), 0, kQuonGid), 0);
  ASSERT_EQ(::chmod(box.host(kHelperInside).c_str(), 04754), 0);
}

TEST(Doctor, AHealthySandboxHasNoFailure) {
  REQUIRE_SANDBOX();
  DoctorBox box;
  makeHealthy(box);
  const std::map<std::string, std::string> findings = box.findings();
  for (const auto& [check, status] : findings) EXPECT_NE(status, "fail") << check;
  // What bubblewrap's sandbox lacks: a /proc with hidepid, a system bus, an enrolment tool.
  for (const char* check : {"proc", "system bus", "enrolment tool"}) {
    EXPECT_EQ(findings.at(check), "warn") << check;
  }
  EXPECT_EQ(findings.at("helper log"), "warn") << "logging is off until an administrator sets it";
  for (const char* check :
       {"helper", "group quon", "tool /bin/launchctl", "folder /Library/LaunchDaemons", "keychain",
        "shared secret", "ppp users.plist", "launch daemon l2tp", "temporaries", "ip forwarding",
        "parse user", "loader list l2tp"}) {
    EXPECT_EQ(findings.at(check), "ok") << check;
  }
}

TEST(Doctor, EachBrokenSetupGivesItsOneFinding) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    std::function<void(DoctorBox&)> breakIt;
    const char* check;
    const char* status;
  };
  const auto chmodInside = [](const char* path, mode_t mode) {
    return [path, mode](DoctorBox& b) { ASSERT_EQ(::chmod(b.host(path).c_str(), mode), 0); };
  };
  const Case cases[] = {
      {"no launchctl",
       [](DoctorBox& b) { ASSERT_EQ(::unlink(b.host("/bin/launchctl").c_str()), 0); },
       "tool /bin/launchctl", "fail"},
      {"a group-writable /Library/LaunchDaemons", chmodInside(kLaunchDaemons, 0775),
       "folder /Library/LaunchDaemons", "fail"},
      {"a key that does not open the store",
       [](DoctorBox& b) { b.write(kKey, std::string(32, 'k'), 0400); }, "keychain", "fail"},
      {"an unsafe enrolment tool",
       [](DoctorBox& b) { b.write(kEnrolmentTool, "#!/bin/sh\n", 0775); }, "enrolment tool",
       "fail"},
      {"a helper without its set-user-id bit", chmodInside(kHelperInside, 0754), "helper", "fail"},
      {"a store others may read", chmodInside(kStore, 0644), "keychain store", "fail"},
      {"a write-ahead log beside the store",
       [](DoctorBox& b) { b.write(std::string(kStore) + "-wal", "", 0600); }, "keychain journal",
       "fail"},
      {"an unfinished write in the journal",
       [](DoctorBox& b) {
         b.write(std::string(kStore) + "-journal", std::string("\xd9\xd5\x05\xf9 write", 10), 0600);
       },
       "keychain journal", "warn"},
      {"a temporary a killed helper left",
       [](DoctorBox& b) { b.write("/etc/ppp/.quon-AbCdEfGhIjKl.tmp", "half", 0600); },
       "temporaries", "warn"},
      {"a file in /etc/ppp the helper did not install",
       [](DoctorBox& b) { b.write("/etc/ppp/options", "lock\n", 0644); }, "ppp other files",
       "warn"},
      {"a launch-daemon list the reader cannot read",
       [](DoctorBox& b) { b.write(kL2tp, "<plist><dict><key>", 0644); }, "launch daemon l2tp",
       "fail"},
      {"a launch-daemon list whose rewrite would not be faithful",
       [](DoctorBox& b) {
         b.write(kL2tp,
                 "<plist><dict><key>Umask</key><integer>0022</integer><key>Disabled</key><false/>"
                 "</dict></plist>",
                 0644);
       },
       "launch daemon l2tp", "warn"},
      {"a launch-daemon list with a key the loader leaves out",
       [](DoctorBox& b) { b.write(kL2tp, l2tpList("<key>MachServices</key><dict/>"), 0644); },
       "loader list l2tp", "warn"},
      {"a launch-daemon list with a value of the wrong type",
       [](DoctorBox& b) {
         b.write(kL2tp, l2tpList("<key>RunAtLoad</key><string>yes</string>"), 0644);
       },
       "loader list l2tp", "fail"},
      {"a service not listed but enabled",
       [](DoctorBox& b) { b.write(kConfig, activeServers({kPptpId})); }, "launch daemon l2tp",
       "warn"},
      {"no parse child's user",
       [](DoctorBox& b) {
         b.write("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000::/:/bin/sh\n");
       },
       "parse user", "warn"},
      {"nobody in the group quon",
       [](DoctorBox& b) {
         b.write("/etc/group", "root:x:0:\nwheel:x:10:root\nalice:x:1000:\nquon:x:999:\n");
       },
       "group quon", "warn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorBox box;
    makeHealthy(box);
    const std::map<std::string, std::string> healthy = box.findings();
    c.breakIt(box);
    std::vector<std::string> changed;
    for (const auto& [check, status] : box.findings()) {
      const auto was = healthy.find(check);
      if (was == healthy.end() || was->second != status) {
        changed.push_back(check);
        changed.back().append(": ").append(status);
      }
    }
    EXPECT_EQ(changed, std::vector<std::string>{std::string(c.check) + ": " + c.status});
  }
}

// The finding of `check` in a JSON report; null when there is none.
json findingOf(const RunResult& r, const std::string& check) {
  for (const json& f : json::parse(r.out, nullptr, false)) {
    if (f.is_object() && f.value("check", "") == check) return f;
  }
  return json();
}

// Each broken setup's fix, pasted into a root shell as it is printed, makes its check "ok". A
// setup that lives in one sandbox run (a mount, a daemon) is made again before the fix, in the
// doctor's own run. The fixes that install a package from Debian's archive are left out: the
// sandbox has no archive.
TEST(Doctor, EachFixWorksWhenPasted) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    std::function<void(DoctorBox&)> breakIt;  // on the scratch root, once
    const char* breakInRun;                   // shell, in each doctor's run
    const char* check;
    const char* fixStarts;     // what the fix must begin with
    const char* advised = "";  // what the finding's advice says to do after the fix
  };
  const auto chmodInside = [](const char* path, mode_t mode) {
    return [path, mode](DoctorBox& b) { ASSERT_EQ(::chmod(b.host(path).c_str(), mode), 0); };
  };
  const auto helperWithOverride = [](const char* override) {
    return [override](DoctorBox& b) {
      b.write("/var/lib/dpkg/statoverride",
              std::string(override) + " /opt/quon/quon-helper\nroot root 0755 /usr/bin/other\n");
      ASSERT_EQ(::chmod(b.host(kHelperInside).c_str(), 0755), 0);
    };
  };
  const auto nothing = [](DoctorBox&) {};
  constexpr const char* kSupportParent = "/Library/Application Support";
  const auto withoutGroupQuon = [](DoctorBox& b) {
    b.write("/etc/group", "root:x:0:\nwheel:x:10:root\nalice:x:1000:\nmallory:x:1001:\n");
  };
  const Case cases[] = {
      {"a hand chmod 755 with the package's override there", helperWithOverride("root quon 4754"),
       "", "helper", "chown root:quon /opt/quon/quon-helper && chmod 4754"},
      {"a hand chmod 755 with an override of another mode", helperWithOverride("root root 755"), "",
       "helper", "dpkg-statoverride --remove /opt/quon/quon-helper && dpkg-statoverride"},
      {"a helper of alice's",
       [](DoctorBox& b) { ASSERT_EQ(::chown(b.host(kHelperInside).c_str(), kUser, kQuonGid), 0); },
       "", "helper", "chown root:quon"},
      {"no group quon, and a hand chmod 755",
       [withoutGroupQuon](DoctorBox& b) {
         withoutGroupQuon(b);
         ASSERT_EQ(::chmod(b.host(kHelperInside).c_str(), 0755), 0);
       },
       "", "helper", "addgroup --system quon && chown root:quon /opt/quon/quon-helper"},
      {"no group quon", withoutGroupQuon, "", "group quon", "addgroup --system quon",
       "adduser alice quon"},
      {"a launchctl others may write", chmodInside("/bin/launchctl", 0777), "",
       "tool /bin/launchctl", "chown root:root /bin/launchctl"},
      {"an enrolment tool that is not executable",
       [](DoctorBox& b) { b.write(kEnrolmentTool, "#!/bin/sh\n", 0644); }, "", "enrolment tool",
       "chmod 755"},
      {"a group-writable /Library/LaunchDaemons", chmodInside(kLaunchDaemons, 0775), "",
       "folder /Library/LaunchDaemons", "chown root:root /Library/LaunchDaemons"},
      {"a file in place of a platform folder",
       [](DoctorBox& b) {
         std::filesystem::remove_all(b.host(kSupportParent));
         b.write(kSupportParent, "", 0644);
       },
       "", "folder /Library/Application Support", "mv '/Library/Application Support'"},
      {"a missing platform folder under one its group may write",
       [](DoctorBox& b) {
         std::filesystem::remove_all(b.host(kSupportParent));
         ASSERT_EQ(::chmod(b.host("/Library").c_str(), 0775), 0);
       },
       "", "folder /Library/Application Support", "chown root:root /Library && chmod go-w"},
      {"a keychain folder others may write", chmodInside(kKeychains, 0777), "", "keychain store",
       "chown root:root /Library/Keychains && chmod go-w"},
      {"a temporary a killed helper left",
       [](DoctorBox& b) { b.write("/etc/ppp/.quon-AbCdEfGhIjKl.tmp", "half", 0600); }, "",
       "temporaries", "rm -f -- /etc/ppp/.quon-AbCdEfGhIjKl.tmp"},
      {"a store others may read", chmodInside(kStore, 0644), "", "keychain store", "chown root "},
      {"a key others may read", chmodInside(kKey, 0444), "", "keychain key", "chown root "},
      {"a group-writable /etc/ppp", chmodInside("/etc/ppp", 0775), "", "ppp folder", "chown"},
      {"a user list anyone may write", chmodInside(kUserList, 0666), "", "ppp users.plist",
       "chown root:"},
      {"PPP secrets others may read", chmodInside(kChapSecrets, 0644), "", "ppp chap-secrets",
       "chown root:"},
      {"logging off", nothing, "", "helper log", "mkdir -p /etc/quon && echo 'log = refusals'"},
      {"log = off", [](DoctorBox& b) { b.write("/etc/quon/helper.conf", "log = off\n", 0644); }, "",
       "helper log", "mkdir -p /etc/quon && echo 'log = refusals'"},
      {"a settings folder its group may write",
       [](DoctorBox& b) {
         b.write("/etc/quon/helper.conf", "log = refusals\n", 0644);
         ASSERT_EQ(::chmod(b.host("/etc/quon").c_str(), 0775), 0);
       },
       "", "helper log", "chown root:root /etc/quon && chmod go-w /etc/quon"},
      {"a settings file its group may write",
       [](DoctorBox& b) { b.write("/etc/quon/helper.conf", "log = refusals\n", 0664); }, "",
       "helper log", "chown root:root /etc/quon/helper.conf && chmod go-w"},
      {"a read-only /proc/sys", nothing,
       "mount --bind /proc/sys /proc/sys && mount -o remount,bind,ro /proc/sys", "ip forwarding",
       "mount -o remount,bind,rw /proc/sys"},
      {"no parse child's user",
       [](DoctorBox& b) {
         b.write("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000::/:/bin/sh\n");
       },
       "", "parse user", "useradd --system --user-group"},
      {"/proc not mounted", nothing, "umount -l /proc", "proc",
       "mount -t proc -o hidepid=invisible proc /proc"},
      {"/proc without hidepid", nothing, "", "proc", "mount -o remount,hidepid=invisible /proc"},
      {"dbus installed but not running", nothing, "", "system bus", "systemctl start dbus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorBox box;
    makeHealthy(box);
    PrivateBus bus(box);  // its configuration, for the stand-in of systemctl
    box.write("/bin/quon-systemctl",
              "#!/bin/sh\n[ \"$*\" = 'start dbus' ] || exit 1\n"
              "exec dbus-daemon --config-file=/run/dbus/quon-system.conf --fork --nopidfile\n",
              0755);
    c.breakIt(box);
    RunOptions o;
    o.settleExcept = {"dbus-daemon"};
    o.bwrapArgs = {"--ro-bind", box.host("/bin/quon-systemctl"), "/usr/bin/systemctl"};
    const std::vector<std::string> args = {"--json", "--helper", kHelperInside};
    const std::string inRun = c.breakInRun;
    const json broken = findingOf(box.doctor(args, o, inRun), c.check);
    ASSERT_TRUE(broken.is_object());
    EXPECT_NE(broken.value("status", ""), "ok") << broken;
    ASSERT_TRUE(broken["fix"].is_string()) << broken;
    std::string fix = broken["fix"];
    EXPECT_TRUE(fix.starts_with(c.fixStarts)) << fix;
    if (*c.advised != '\0') fix.append(" && ").append(c.advised);
    std::string fixedRun;
    if (inRun.empty() && std::string(c.check) != "proc" && std::string(c.check) != "system bus") {
      const RunResult applied = box.shell(fix, std::nullopt, o);
      EXPECT_EQ(applied.status, 0) << fix << "\n" << applied.out << applied.err;
    } else {
      // What lives in one run (a mount, a daemon) is fixed in the doctor's run.
      if (!inRun.empty()) fixedRun = inRun + " && ";
      fixedRun += fix;
    }
    const json fixed = findingOf(box.doctor(args, o, fixedRun), c.check);
    EXPECT_EQ(fixed.value("status", ""), "ok") << fix << "\n" << fixed;
  }
}

// Without root, the report says so first, and each check that needs root is "skipped": every
// check whose answer differs from root's.
TEST(Doctor, WithoutRootTheRootOnlyChecksAreSkipped) {
  REQUIRE_SANDBOX();
  DoctorBox box;
  makeHealthy(box);
  box.write("/etc/quon/helper.conf", "log = refusals\n", 0600);
  const std::map<std::string, std::string> asRoot = box.findings();
  const RunResult r = box.runStep(steps::programAs(
      steps::user(kUser), {kDoctorInside, "--json", "--helper", "/opt/quon/quon-helper"}));
  EXPECT_EQ(r.err, "");
  std::map<std::string, std::string> asUser;
  for (const json& f : json::parse(r.out, nullptr, false)) asUser[f["check"]] = f["status"];
  ASSERT_FALSE(asUser.empty()) << r.out;
  EXPECT_EQ(asUser.erase("root"), 1u);
  std::vector<std::string> skipped;
  for (const auto& [check, status] : asUser) {
    if (status == "skipped") skipped.push_back(check);
    if (asRoot.at(check) != status) {
      EXPECT_EQ(status, "skipped") << check << " was " << asRoot.at(check);
    }
  }
  EXPECT_EQ(skipped,
            (std::vector<std::string>{"helper log", "ip forwarding", "keychain", "keychain journal",
                                      "keychain key", "shared secret"}));
  const RunResult text = box.runStep(
      steps::programAs(steps::user(kUser), {kDoctorInside, "--helper", "/opt/quon/quon-helper"}));
  EXPECT_TRUE(
      text.out.starts_with("warn     root: quon-doctor runs without root: 6 checks that "
                           "need root are skipped\n"))
      << text.out;
  EXPECT_NE(text.out.find("\nskipped  keychain key: needs root: /var/db/SystemKey\n"),
            std::string::npos)
      << text.out;
}

// With logging on, the refusals of the last 24 hours are read from the journal and grouped by
// reason; older ones, other priorities and other programs' lines are not counted.
TEST(Doctor, RefusalsOfTheLastDayByReason) {
  REQUIRE_SANDBOX();
  const char* journalRemote = "/lib/systemd/systemd-journal-remote";
  if (::access(journalRemote, X_OK) != 0) GTEST_SKIP() << "needs systemd-journal-remote";
  DoctorBox box;
  makeHealthy(box);
  const std::string machine = "0123456789abcdef0123456789abcdef";
  box.write("/etc/machine-id", machine + "\n");
  box.write("/etc/quon/helper.conf", "# the refusals\nlog = refusals\n", 0644);
  const auto nowUsec = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  std::string exported;
  int n = 0;
  const auto entry = [&](std::int64_t ageSeconds, const char* id, int priority,
                         const std::string& message) {
    ++n;
    exported += "__REALTIME_TIMESTAMP=" + std::to_string(nowUsec - ageSeconds * 1'000'000) +
                "\n__MONOTONIC_TIMESTAMP=" + std::to_string(n) + "\n_BOOT_ID=" + machine +
                "\n_MACHINE_ID=" + machine + "\nSYSLOG_IDENTIFIER=" + id +
                "\nPRIORITY=" + std::to_string(priority) + "\nMESSAGE=" + message + "\n\n";
  };
  entry(std::int64_t{25} * 3600, "quon-helper", 5, "refused /etc/old: a link");
  entry(3600, "quon-helper", 5, "refused /etc/ppp: writable by group or others");
  entry(1800, "quon-helper", 5, "refused /Library/LaunchDaemons: a link");
  entry(900, "quon-helper", 3, "users failed: ENOSPC");
  entry(600, "sshd", 5, "refused /etc/ssh: writable by group or others");
  entry(60, "quon-helper", 5, "refused /etc/ppp/a: b: writable by group or others");
  const std::string folder = box.host("/var/log/journal/" + machine);
  std::filesystem::create_directories(folder);
  box.write("/run/quon-test/journal.export", exported);
  const RunResult made =
      runOnHost({"/bin/sh", "-c",
                 std::string(journalRemote) + " -o " + folder + "/quon.journal - <" +
                     box.host("/run/quon-test/journal.export")});
  ASSERT_EQ(made.status, 0) << made.log;

  json f = findingOf(box.doctor(), "helper refusals");
  EXPECT_EQ(f.value("status", ""), "warn") << f;
  EXPECT_EQ(f.value("detail", ""),
            "3 in the last 24 hours, by reason: 2 x writable by group or others (last: "
            "/etc/ppp/a: b); 1 x a link (last: /Library/LaunchDaemons)")
      << f;
  EXPECT_EQ(findingOf(box.doctor(), "helper log").value("status", ""), "ok");

  std::filesystem::remove(folder + "/quon.journal");
  f = findingOf(box.doctor(), "helper refusals");
  EXPECT_EQ(f.value("status", ""), "ok") << f;
  EXPECT_EQ(f.value("detail", ""), "none in the last 24 hours");
}

// The loader's finding tells quon-launchctl's program from another one at /bin/launchctl.
TEST(Doctor, TellsTheProjectsLoaderFromAnother) {
  REQUIRE_SANDBOX();
  DoctorBox box;
  makeHealthy(box);
  const auto loaderDetail = [&box] {
    return findingOf(box.doctor(), "loader").value("detail", "no finding");
  };
  EXPECT_EQ(loaderDetail(),
            "/bin/launchctl is another loader than quon-launchctl's: it must give the lists their "
            "meaning itself");
  std::filesystem::copy_file(QUON_LAUNCHCTL_BINARY, box.host("/bin/launchctl"),
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(loaderDetail(), "/bin/launchctl is quon-launchctl's loader");
}

// The helper uses no store whose folder, or whose key's, someone else may change: the folder
// fails, and so does the store, with the folder and its fault named, and it is not opened.
TEST(Doctor, AStoreInAFolderSomeoneElseMayChangeFails) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* folder;
    mode_t mode;
    uid_t owner;
    const char* fault;
  };
  for (const Case& c : {Case{kKeychains, 0777, 0, "may be written by its group or others"},
                        Case{kVarDb, 0755, kUser, "is alice's, not root's"}}) {
    SCOPED_TRACE(c.folder);
    DoctorBox box;
    makeHealthy(box);
    ASSERT_EQ(::chown(box.host(c.folder).c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(box.host(c.folder).c_str(), c.mode), 0);
    const std::map<std::string, std::string> findings = box.findings();
    EXPECT_EQ(findings.at(std::string("folder ") + c.folder), "fail");
    EXPECT_EQ(findings.at("keychain store"), "fail");
    EXPECT_EQ(findings.count("keychain"), 0u) << "a store the helper does not use is not opened";
    for (const json& f : json::parse(box.doctor().out, nullptr, false)) {
      if (f.value("check", "") != "keychain store") continue;
      EXPECT_NE(f.value("detail", "").find(std::string(c.folder) + " " + c.fault),
                std::string::npos)
          << f;
    }
  }
}

// The bus listens only where a daemon answers a connection: a socket file stays behind when
// its daemon ends.
TEST(Doctor, TheSystemBusListensOnlyWhereADaemonAnswers) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    steps::Steps before;  // run before the doctor
    const char* status;
    const char* detail;
  };
  const Case cases[] = {
      {"no socket", {}, "warn", "no system bus at /run/dbus/system_bus_socket"},
      {"a socket nobody listens on",
       {socketNobodyListensOn()},
       "warn",
       "nothing listens at /run/dbus/system_bus_socket (Connection refused)"},
      {"a daemon",
       {steps::program(
           {"dbus-daemon", "--config-file=/run/dbus/quon-system.conf", "--fork", "--nopidfile"})},
       "ok",
       "the system bus listens at /run/dbus/system_bus_socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorBox box;
    PrivateBus bus(box);  // its configuration and listener; each case starts what it needs
    RunOptions o;
    o.before = c.before;
    o.settleExcept = {"dbus-daemon"};
    const RunResult r = box.doctor({"--json", "--helper", kHelperInside}, o);
    json finding;
    for (const json& f : json::parse(r.out, nullptr, false)) {
      if (f.value("check", "") == "system bus") finding = f;
    }
    EXPECT_EQ(finding.value("status", ""), c.status) << r.out;
    EXPECT_TRUE(finding.value("detail", "").starts_with(c.detail)) << finding;
  }
}

// On a new Debian's root nothing of the helper's is there yet; the doctor makes none of it,
// and finds that each missing folder can be made.
TEST(Doctor, ANewDebianChangesNothing) {
  REQUIRE_SANDBOX();
  DoctorBox box(Sandbox::Options{.emptyRoot = true});
  // The whole root, but the sandbox's own records of each run.
  const auto whole = [&box] {
    Snapshot shot = snapshot(box, {"/"});
    std::erase_if(shot, [](const auto& e) { return e.first.starts_with(kTestState); });
    return shot;
  };
  const Snapshot before = whole();
  const std::map<std::string, std::string> findings = box.findings();
  EXPECT_TRUE(diff(before, whole()).empty());
  EXPECT_EQ(findings.at("folder /Library/Keychains"), "ok");
  EXPECT_EQ(findings.at("keychain store"), "warn");
  EXPECT_EQ(findings.at("keychain key"), "ok");
  EXPECT_EQ(findings.count("keychain"), 0u) << "no store to open";
  EXPECT_EQ(findings.at("helper"), "fail") << "the sandbox's helper is not set-user-id";
}

// The report's two forms, and a wrong command line.
TEST(Doctor, ReportsAndCommandLine) {
  REQUIRE_SANDBOX();
  DoctorBox box;
  makeHealthy(box);
  ASSERT_EQ(::chmod(box.host(kHelperInside).c_str(), 0754), 0);
  RunResult r = box.doctor();
  EXPECT_EQ(r.status, 1) << r.out;
  const nlohmann::ordered_json report = nlohmann::ordered_json::parse(r.out, nullptr, false);
  ASSERT_TRUE(report.is_array());
  for (const nlohmann::ordered_json& f : report) {
    SCOPED_TRACE(f.dump());
    std::vector<std::string> keys;
    for (const auto& [key, value] : f.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"check", "status", "detail", "fix", "advice"}));
    EXPECT_FALSE(f["detail"].get<std::string>().empty());
    EXPECT_EQ(f["fix"].is_null() && f["advice"].is_null(), f["status"] == "ok")
        << "a fix or advice exactly where something is wrong";
  }

  r = box.doctor({"--helper", kHelperInside});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("fail     helper: /opt/quon/quon-helper: root:quon 0754, not set-user-id"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n         fix: chown root:quon /opt/quon/quon-helper && chmod 4754 "
                       "/opt/quon/quon-helper\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" checks: 1 fail, "), std::string::npos) << r.out;
  EXPECT_NE(box.doctor({}).out.find("fail     helper: /usr/libexec/quon/quon-helper is missing"),
            std::string::npos)
      << "the default helper";

  for (const char* args : {"--bogus", "--helper", "extra"}) {
    SCOPED_TRACE(args);
    r = box.doctor({args});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("\nusage: quon-doctor [--helper PATH] [--json]\n"), std::string::npos)
        << r.err;
  }
  r = box.doctor({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "quon-doctor " QUON_VERSION "\n");
  r = box.doctor({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("usage: quon-doctor [--helper PATH] [--json]\n")) << r.out;
}

}  // namespace
}  // namespace e2e
