// What a hostile caller can leave the helper with: closed standard streams, extra descriptors,
// umask 000, a preloaded library, ignored and blocked signals, a deleted working directory.
// The command still does its job, its files get their own modes, and the tools it starts get
// none of it; the enrolment tool of "directory" gets its two pipes and nothing else. And what
// a caller can try on what the helper installs: a root-only file renamed into /tmp, a staged
// file made to fill the disk.
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "enrolment_e2e.h"
#include "reliability.h"

namespace e2e {
namespace {

// A library every system here has and that does nothing when loaded.
constexpr const char* kHarmlessLibrary = "libm.so.6";

// What the loader itself prints about LD_PRELOAD is not the helper's output.
std::string withoutLoaderMessages(const std::string& err) {
  std::string out;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(start, end - start);
    if (line.rfind("ERROR: ld.so:", 0) != 0) out += line;
    start = end;
  }
  return out;
}

// stopServer with both services: the lists rewritten 0644 and three tools with a clean state.
void expectStopServerDone(const Sandbox& box, const RunResult& r) {
  EXPECT_FALSE(r.timedOut) << r.log;
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(withoutLoaderMessages(r.err), "");
  EXPECT_EQ(ownerAndMode(box.host(kL2tp)), "0:10 0644");
  EXPECT_EQ(ownerAndMode(box.host(kPptp)), "0:10 0644");
  const PlistHandle expected = withDisabled(fixtureBytes("launchd/sampled.plist"), true);
  EXPECT_TRUE(isRewrite(*box.read(kL2tp), expected.get()));
  const std::vector<ToolCall> calls = box.toolCalls();
  EXPECT_EQ(calls.size(), 3u);
  for (const ToolCall& c : calls) expectCleanStart(c);
}

void prepare(Sandbox& box) {
  box.write(kConfig, bothServices());
  box.copyFixture("launchd/sampled.plist", kL2tp, 0600, kUser, kUser);
  box.copyFixture("launchd/missing_req_keys.plist", kPptp, 0600, kUser, kUser);
}

TEST(HostileCaller, APreloadedLibraryDoesNotReachTheTools) {
  REQUIRE_SANDBOX();
  // As the front-end starts the helper (the loader then refuses the library, as for any
  // program whose ids differ), and with real uid 0 (the library is loaded).
  for (uid_t realUid : {kUser, uid_t{0}}) {
    SCOPED_TRACE("real uid " + std::to_string(realUid));
    Sandbox box;
    prepare(box);
    RunOptions o;
    o.realUid = realUid;
    o.env = {std::string("LD_PRELOAD=") + kHarmlessLibrary, "LD_LIBRARY_PATH=/tmp"};
    expectStopServerDone(box, box.run({"stopServer"}, o));
  }
}

TEST(HostileCaller, ADeletedWorkingDirectory) {
  REQUIRE_SANDBOX();
  Sandbox box;
  prepare(box);
  RunOptions o;
  o.prefix = "mkdir /tmp/gone && cd /tmp/gone && rmdir /tmp/gone";
  expectStopServerDone(box, box.run({"stopServer"}, o));
}

// The hostile states, each as a prefix of the helper's own subshell; the last is all of them,
// from a caller that ignores every signal it can (SIGCHLD among them, which a shell's trap
// would not pass on) and blocks every one.
constexpr const char* kDeletedDirectory = "mkdir /tmp/gone && cd /tmp/gone && rmdir /tmp/gone\n";
constexpr const char* kExtraDescriptors = "exec 3</etc/passwd 5</etc/group 9<>/tmp/extra\n";
constexpr const char* kClosedStreams = "exec 0<&- 1>&- 2>&-\n";
constexpr const char* kIgnoredAndBlocked =
    "exec setpriv --ruid=1000 --euid=0 --clear-groups /bin/quon-stub with-ignored-signals "
    "/bin/quon-stub with-blocked-signals /opt/quon/quon-helper \"$@\"";

RunOptions everythingAtOnce() {
  RunOptions o;
  o.env = {std::string("LD_PRELOAD=") + kHarmlessLibrary, "LD_BIND_NOW=1"};
  o.prefix = std::string(kDeletedDirectory) + "umask 000\n" + kExtraDescriptors + kClosedStreams +
             kIgnoredAndBlocked;
  return o;
}

TEST(HostileCaller, EverythingAtOnce) {
  REQUIRE_SANDBOX();
  Sandbox box;
  prepare(box);
  expectStopServerDone(box, box.run({"stopServer"}, everythingAtOnce()));
}

// "directory" answers both prompts and its tool starts with the two pipes on 0, 1 and 2 (the
// output pipe twice), no other descriptor, no loader variable and a clean signal state.
TEST(HostileCaller, TheEnrolmentToolGetsItsPipesAndNothingElse) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    RunOptions options;
  };
  const auto withPrefix = [](std::string prefix) {
    RunOptions o;
    o.prefix = std::move(prefix);
    return o;
  };
  RunOptions preload;
  preload.env = {std::string("LD_PRELOAD=") + kHarmlessLibrary, "LD_LIBRARY_PATH=/tmp"};
  const std::string asFrontEnd = "exec setpriv --ruid=1000 --euid=0 --clear-groups /bin/quon-stub ";
  for (const Case& c : {
           Case{"closed standard streams", withPrefix(kClosedStreams)},
           Case{"extra descriptors", withPrefix(kExtraDescriptors)},
           Case{"a preloaded library", preload},
           Case{"every signal ignored",
                withPrefix(asFrontEnd + "with-ignored-signals /opt/quon/quon-helper \"$@\"")},
           Case{"every signal blocked",
                withPrefix(asFrontEnd + "with-blocked-signals /opt/quon/quon-helper \"$@\"")},
           Case{"everything at once", everythingAtOnce()},
       }) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    installTool(box);
    setScript(box, {kNamePrompt, "read", "out Password:", "read", "exit 0"});
    const RunResult r = box.run(enrol(), c.options);
    EXPECT_FALSE(r.timedOut) << r.log;
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(withoutLoaderMessages(r.err), "");
    EXPECT_EQ(received(box), (std::vector<std::string>{std::string("read ") + kAdmin,
                                                       std::string("read ") + kPassword}));
    expectPipesAndACleanStart(recordOf(box, "start"));
  }
}

// The caller renames a file that only root may read, from a folder of its own, to the staged
// user list: "users" does not install it, so "show" cannot open it to everyone.
TEST(HostileCaller, ARootOnlyFileRenamedIntoTmpIsNotInstalled) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.mkdir("/tmp/home", 0755, kUser, kUser);
  box.write("/tmp/home/root-only", "root's secret", 0600);
  box.mkdir(kPppDir);
  box.write(kUserList, "installed list", 0600, 0, 10);
  const RunResult mv = box.shell(std::string("mv /tmp/home/root-only ") + kStagedUserList, kUser);
  ASSERT_EQ(mv.status, 0) << mv.log << mv.err;
  expectQuiet(box.run({"users"}));
  expectQuiet(box.run({"show"}));
  EXPECT_EQ(box.read(kUserList), "installed list");
  EXPECT_EQ(box.read(kStagedUserList), "root's secret");
  EXPECT_EQ(ownerAndMode(box.host(kStagedUserList)), "0:0 0600");
}

// A staged file over 16 MiB (sparse: it costs the caller nothing) is refused before any
// temporary is made: the trace of the helper's file calls names none. The destination is a
// small tmpfs, so that a helper that copied anyway could not fill the disk.
TEST(HostileCaller, AStagedFileOver16MiBIsRefusedBeforeAnyCopy) {
  REQUIRE_STRACE();
  struct Case {
    const char* name;
    off_t size;
  };
  for (const Case& c : {Case{"20 GiB, sparse", off_t{20} << 30},
                        Case{"one byte over 16 MiB", (off_t{16} << 20) + 1}}) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.write(kStagedUserList, "", 0644, kUser, kUser);
    ASSERT_EQ(::truncate(box.host(kStagedUserList).c_str(), c.size), 0);
    RunOptions o;
    o.wrapper = {
        "strace", "-qqq",
        "-o",     "/run/quon-test/trace",
        "-e",     "trace=open,openat,creat,link,linkat,rename,renameat,renameat2,unlink,unlinkat"};
    o.env.emplace_back("LSAN_OPTIONS=detect_leaks=0");  // no leak check under a tracer
    o.bwrapArgs = {"--size", std::to_string(64 << 20), "--tmpfs", kPppDir};
    o.before = std::string("printf old >") + kUserList + "; chmod 600 " + kUserList;
    o.after = std::string("ls -A ") + kPppDir + " >/run/quon-test/left; cat " + kUserList +
              " >/run/quon-test/installed";
    expectQuiet(box.run({"users"}, o));
    const std::string trace = box.read("/run/quon-test/trace").value_or("");
    EXPECT_NE(trace.find("users.plist"), std::string::npos) << "the staged file was looked at";
    EXPECT_EQ(trace.find(".quon-"), std::string::npos) << trace;
    EXPECT_EQ(box.read("/run/quon-test/left"), "users.plist\n");
    EXPECT_EQ(box.read("/run/quon-test/installed"), "old");
    EXPECT_TRUE(box.exists(kStagedUserList));
  }
}

// A small ext4 file system whose every free block belongs to root's reserve, loop-mounted on the
// host: the ordinary user has filled what it may. The mount and the loop device go whatever
// happens.
class ReserveOnlyFileSystem {
 public:
  // Why it cannot be made here, if it cannot.
  static std::optional<std::string> unavailable() {
    if (::access("/dev/loop-control", F_OK) != 0) return "no loop devices (/dev/loop-control)";
    if (::access("/sbin/mkfs.ext4", X_OK) != 0) return "mkfs.ext4 (e2fsprogs) is not installed";
    if (::access("/sbin/losetup", X_OK) != 0) return "losetup (mount) is not installed";
    return std::nullopt;
  }

  explicit ReserveOnlyFileSystem(const std::string& dir)
      : image_(dir + "/reserve.img"), mountPoint_(dir + "/reserve") {
    std::filesystem::create_directories(mountPoint_);
    std::ofstream(image_).close();
    std::filesystem::resize_file(image_, kImageBytes);
    check(runOnHost({"mkfs.ext4", "-q", "-F", "-m", "50", image_}), "mkfs.ext4");
    const RunResult loop = runOnHost({"losetup", "--find", "--show", image_});
    if (loop.status != 0) {
      skipReason_ = "no free loop device: " + loop.log;
      return;
    }
    device_ = loop.log.substr(0, loop.log.find('\n'));
    if (!check(runOnHost({"mount", "-t", "ext4", device_, mountPoint_}), "mount")) return;
    mounted_ = true;
  }
  ReserveOnlyFileSystem(const ReserveOnlyFileSystem&) = delete;
  ReserveOnlyFileSystem& operator=(const ReserveOnlyFileSystem&) = delete;
  ~ReserveOnlyFileSystem() {
    if (mounted_ && runOnHost({"umount", mountPoint_}).status != 0) {
      (void)runOnHost({"umount", "-l", mountPoint_});
    }
    if (!device_.empty()) (void)runOnHost({"losetup", "-d", device_});
  }

  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& skipReason() const { return skipReason_; }
  [[nodiscard]] const std::string& mountPoint() const { return mountPoint_; }

  // Fills the file system as `uid` would, until the kernel says it is full for that user.
  void fillAs(uid_t uid) const {
    const std::string filler = mountPoint_ + "/filler";
    std::ofstream(filler).close();
    ASSERT_EQ(::chown(filler.c_str(), uid, uid), 0);
    const std::string id = std::to_string(uid);
    (void)runOnHost({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "dd",
                     "if=/dev/zero", "of=" + filler, "bs=64k", "status=none"});
    ASSERT_EQ(runOnHost({"sync", "-f", filler}).status, 0);
  }

  struct Free {
    std::uint64_t forUsers;
    std::uint64_t forRoot;
  };
  [[nodiscard]] Free free() const {
    struct statvfs fs {};
    EXPECT_EQ(::statvfs(mountPoint_.c_str(), &fs), 0);
    return {fs.f_bavail * fs.f_frsize, fs.f_bfree * fs.f_frsize};
  }

 private:
  static constexpr std::uintmax_t kImageBytes = 16u << 20;
  static bool check(const RunResult& r, const char* what) {
    EXPECT_EQ(r.status, 0) << what << ": " << r.log;
    return r.status == 0;
  }
  std::string image_;
  std::string mountPoint_;
  std::string device_;
  std::string skipReason_;
  bool mounted_ = false;
};

// Where only root's reserve is left free, a staged file is not installed: the blocks the file
// system keeps for root are never spent on the caller's behalf.
TEST(HostileCaller, RootsReserveIsNeverSpentOnAStagedFile) {
  REQUIRE_SANDBOX();
  if (const auto reason = ReserveOnlyFileSystem::unavailable()) GTEST_SKIP() << *reason;
  constexpr std::size_t kStagedBytes = 256 << 10;
  Sandbox box;
  ReserveOnlyFileSystem ppp(box.root());
  if (!ppp.skipReason().empty()) GTEST_SKIP() << ppp.skipReason();
  ASSERT_TRUE(ppp.mounted());
  { std::ofstream(ppp.mountPoint() + "/users.plist") << "old"; }
  ASSERT_EQ(::chmod((ppp.mountPoint() + "/users.plist").c_str(), 0600), 0);
  ppp.fillAs(kUser);
  const ReserveOnlyFileSystem::Free free = ppp.free();
  ASSERT_LT(free.forUsers, kStagedBytes) << "the user could not fill the file system";
  ASSERT_GT(free.forRoot, 4 * kStagedBytes) << "no reserve left for root";

  box.write(kStagedUserList, std::string(kStagedBytes, 'x'), 0644, kUser, kUser);
  RunOptions o;
  o.bwrapArgs = {"--bind", ppp.mountPoint(), kPppDir};
  expectQuiet(box.run({"users"}, o));
  EXPECT_TRUE(testing_support::readFile(ppp.mountPoint() + "/users.plist") == "old")
      << "the staged list was installed";
  EXPECT_TRUE(box.exists(kStagedUserList));
  EXPECT_EQ(testing_support::namesIn(ppp.mountPoint()),
            (std::vector<std::string>{"filler", "lost+found", "users.plist"}));
}

}  // namespace
}  // namespace e2e
