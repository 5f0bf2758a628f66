#include "host/confine/landlock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace host {
namespace {

using testing_support::TempDir;

#define REQUIRE_LANDLOCK() \
  if (landlockAbi() == 0) GTEST_SKIP() << "this kernel has no Landlock"

// Runs `body` in a forked child and returns what it reports, or how the child died.
std::string inChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string report = body();
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child died with signal " + std::to_string(WTERMSIG(status));
  return report;
}

// 0, or the errno of a failed call.
int result(int rc) { return rc >= 0 ? 0 : errno; }
int openResult(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

struct Attempt {
  const char* what;
  std::function<int()> call;
  int expected;  // 0 or an errno
};

// A line for every attempt whose outcome was not the expected one.
std::string mismatches(const std::vector<Attempt>& attempts) {
  std::string report;
  for (const Attempt& a : attempts) {
    const int got = a.call();
    if (got != a.expected) {
      report += std::string(a.what) + ": " + std::strerror(got) + ", expected " +
                std::strerror(a.expected) + "\n";
    }
  }
  return report;
}

TEST(Landlock, RightsTheKernelsAbiDoesNotKnowAreLeftOut) {
  constexpr uint64_t kAbi1Fs = (1ULL << 13) - 1;  // execute .. make_sym
  constexpr uint64_t kRefer = 1ULL << 13, kTruncate = 1ULL << 14, kIoctlDev = 1ULL << 15;
  constexpr uint64_t kTcp = 3, kBothScopes = 3;
  struct Case {
    int abi;
    LandlockHandled handled;
    LandlockAttributes expected;
  };
  const LandlockHandled all;
  const LandlockHandled noScopesNoTcp{.tcp = false, .abstractUnixSockets = false, .signals = false};
  const LandlockHandled signalsOnly{.fs = kFsReadFile, .tcp = false, .abstractUnixSockets = false};
  for (const Case& c : {
           Case{0, all, {}},
           Case{1, all, {kAbi1Fs, 0, 0}},
           Case{2, all, {kAbi1Fs | kRefer, 0, 0}},
           Case{3, all, {kAbi1Fs | kRefer | kTruncate, 0, 0}},
           Case{4, all, {kAbi1Fs | kRefer | kTruncate, kTcp, 0}},
           Case{5, all, {kAbi1Fs | kRefer | kTruncate | kIoctlDev, kTcp, 0}},
           Case{6, all, {kFsAll, kTcp, kBothScopes}},
           Case{7, all, {kFsAll, kTcp, kBothScopes}},
           Case{7, noScopesNoTcp, {kFsAll, 0, 0}},
           Case{7, signalsOnly, {kFsReadFile, 0, 2}},
           Case{5, signalsOnly, {kFsReadFile, 0, 0}},
           Case{2, LandlockHandled{.fs = kFsTruncate | kFsReadDir}, {kFsReadDir, 0, 0}},
       }) {
    SCOPED_TRACE("ABI " + std::to_string(c.abi));
    const LandlockAttributes got = landlockAttributesFor(c.handled, c.abi);
    EXPECT_EQ(got.fs, c.expected.fs);
    EXPECT_EQ(got.net, c.expected.net);
    EXPECT_EQ(got.scoped, c.expected.scoped);
  }
}

// A scratch tree of a folder the rules open for reading and writing, one only for reading, a
// file of its own rule in a third folder, and what no rule names.
class LandlockTree : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("rw/old", "x");
    dir.write("rw/gone", "x");
    dir.write("ro/kept", "x");
    dir.write("other/allowed", "x");
    dir.write("other/denied", "x");
  }
  std::string at(const std::string& name) const { return dir / name; }
  TempDir dir;
};

TEST_F(LandlockTree, AChildOpensWhatItsRulesAllowAndNothingElse) {
  REQUIRE_LANDLOCK();
  const std::string report = inChild([&] {
    LandlockRuleset ruleset;
    const FsAccess everything = kFsAll;
    if (ruleset.allow(at("rw").c_str(), everything) != 0) return std::string("rw rule");
    if (ruleset.allow(at("ro").c_str(), kFsReadFile | kFsReadDir) != 0) return std::string("ro");
    // Folder rights asked for a file: only its file rights count.
    if (ruleset.allow(at("other/allowed").c_str(), kFsReadFile | kFsMakeReg) != 0) {
      return std::string("file rule");
    }
    if (ruleset.restrictSelf() != Restriction::enforced) return std::string("not enforced");
    return mismatches({
        {"create in rw", [&] { return openResult(at("rw/new"), O_WRONLY | O_CREAT); }, 0},
        {"read in ro", [&] { return openResult(at("ro/kept"), O_RDONLY); }, 0},
        {"write in ro", [&] { return openResult(at("ro/kept"), O_WRONLY); }, EACCES},
        {"create in ro", [&] { return openResult(at("ro/new"), O_WRONLY | O_CREAT); }, EACCES},
        {"read the file of its own rule", [&] { return openResult(at("other/allowed"), O_RDONLY); },
         0},
        {"write it", [&] { return openResult(at("other/allowed"), O_WRONLY); }, EACCES},
        {"create beside it", [&] { return openResult(at("other/new"), O_WRONLY | O_CREAT); },
         EACCES},
        {"read beside it", [&] { return openResult(at("other/denied"), O_RDONLY); }, EACCES},
        {"list the scratch folder", [&] { return openResult(dir.path(), O_RDONLY | O_DIRECTORY); },
         EACCES},
        {"unlink in rw", [&] { return result(::unlink(at("rw/gone").c_str())); }, 0},
        {"unlink in ro", [&] { return result(::unlink(at("ro/kept").c_str())); }, EACCES},
        {"unlink beside the file", [&] { return result(::unlink(at("other/denied").c_str())); },
         EACCES},
        {"rename within rw",
         [&] { return result(::rename(at("rw/old").c_str(), at("rw/renamed").c_str())); }, 0},
        {"rename from ro into rw",
         [&] { return result(::rename(at("ro/kept").c_str(), at("rw/kept").c_str())); }, EACCES},
        {"rename from rw into ro",
         [&] { return result(::rename(at("rw/new").c_str(), at("ro/new").c_str())); }, EACCES},
        {"mkdir in rw", [&] { return result(::mkdir(at("rw/sub").c_str(), 0755)); }, 0},
        {"mkdir in ro", [&] { return result(::mkdir(at("ro/sub").c_str(), 0755)); }, EACCES},
        {"mkdir beside the file", [&] { return result(::mkdir(at("other/sub").c_str(), 0755)); },
         EACCES},
    });
  });
  EXPECT_EQ(report, "");
  // What the child was refused is still there; what it was allowed to do was done.
  EXPECT_TRUE(dir.exists("ro/kept"));
  EXPECT_TRUE(dir.exists("other/denied"));
  EXPECT_FALSE(dir.exists("ro/new"));
  EXPECT_TRUE(dir.exists("rw/renamed"));
  EXPECT_FALSE(dir.exists("rw/gone"));
}

// A link at a rule's path names nothing: it adds no rule, so its target stays out of reach.
TEST_F(LandlockTree, ALinkOrOtherFileAtARulesPathWidensNothing) {
  REQUIRE_LANDLOCK();
  dir.symlink(at("other"), "link-to-folder");
  dir.symlink(at("other/denied"), "link-to-file");
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  const std::string report = inChild([&] {
    LandlockRuleset ruleset;
    std::string refused;
    for (const char* name : {"link-to-folder", "link-to-file"}) {
      if (ruleset.allow(at(name).c_str(), kFsAll) != -ELOOP) refused += std::string(name) + " ";
    }
    if (ruleset.allow(at("fifo").c_str(), kFsAll) != -EBADFD) refused += "fifo ";
    if (ruleset.allow(at("missing").c_str(), kFsAll) != -ENOENT) refused += "missing ";
    if (!refused.empty()) return "added a rule for " + refused;
    if (ruleset.allow(at("rw").c_str(), kFsAll) != 0) return std::string("rw rule");
    if (ruleset.restrictSelf() != Restriction::enforced) return std::string("not enforced");
    return mismatches({
        {"read through the folder link",
         [&] { return openResult(at("link-to-folder/denied"), O_RDONLY); }, EACCES},
        {"read through the file link", [&] { return openResult(at("link-to-file"), O_RDONLY); },
         EACCES},
        {"read the target", [&] { return openResult(at("other/denied"), O_RDONLY); }, EACCES},
        {"create in rw", [&] { return openResult(at("rw/new"), O_WRONLY | O_CREAT); }, 0},
    });
  });
  EXPECT_EQ(report, "");
}

// Signals out of the domain are refused unless the ruleset leaves them alone; a ruleset that
// handles nothing restricts nothing.
TEST(Landlock, SignalsLeaveTheDomainOnlyWhereTheRulesetLetsThem) {
  REQUIRE_LANDLOCK();
  if (landlockAbi() < 6) GTEST_SKIP() << "this kernel's Landlock cannot scope signals";
  for (const bool scoped : {true, false}) {
    SCOPED_TRACE(scoped ? "signals handled" : "signals left alone");
    const std::string report = inChild([&] {
      LandlockRuleset ruleset(LandlockHandled{.signals = scoped});
      if (ruleset.restrictSelf() != Restriction::enforced) return std::string("not enforced");
      return mismatches({{"signal the parent", [] { return result(::kill(::getppid(), 0)); },
                          scoped ? EPERM : 0}});
    });
    EXPECT_EQ(report, "");
  }
  const std::string report = inChild([] {
    LandlockRuleset none(
        LandlockHandled{.fs = 0, .tcp = false, .abstractUnixSockets = false, .signals = false});
    return std::string(none.restrictSelf() == Restriction::unavailable ? "" : "restricted");
  });
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace host
