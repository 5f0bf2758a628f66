#include "host/confine/parse_child.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "host/base/fd.h"
#include "host/confine/syscall_filter.h"
#include "temp_dir.h"
#include "test_files.h"

namespace host {
namespace {

// The child's own list and `calls` besides, for a test that looks inside the child.
std::optional<std::vector<BpfInstruction>> childFilterWith(
    std::initializer_list<const char*> calls) {
  SyscallFilter filter;
  filter.add(filterDefinition(FilterId::parseChild).base);
  for (const char* call : calls) filter.allow(call);
  return filter.bpf();
}

using namespace std::chrono_literals;

const ParseChildLimits kLimits{.maxAnswer = 1u << 20};

[[noreturn]] void spin() {
  volatile unsigned counter = 0;
  for (;;) counter = counter + 1;
}

ParseJob answering(const std::string& answer) {
  return [answer](const std::string&) { return std::optional(answer); };
}

// A count that every child adds to, in memory shared with the test: how many children ran.
class ChildCount {
 public:
  ChildCount()
      : page_(::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0)) {
    if (page_ != MAP_FAILED) count_ = new (page_) std::atomic<int>(0);
  }
  ChildCount(const ChildCount&) = delete;
  ChildCount& operator=(const ChildCount&) = delete;
  ~ChildCount() {
    if (page_ != MAP_FAILED) (void)::munmap(page_, sizeof(std::atomic<int>));
  }
  // The count before this child's own.
  int add() const { return count_ != nullptr ? count_->fetch_add(1) : -1; }
  [[nodiscard]] int children() const { return count_ != nullptr ? count_->load() : -1; }

 private:
  void* page_;
  std::atomic<int>* count_ = nullptr;
};

// `job`, counted.
ParseJob counted(const ChildCount& count, ParseJob job) {
  return [&count, job = std::move(job)](std::string bytes) {
    (void)count.add();
    return job(std::move(bytes));
  };
}

TEST(ParseChild, TheJobGetsTheInputAndItsAnswerComesBack) {
  struct Case {
    const char* name;
    std::string input;
  };
  std::string large(3u << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  for (const Case& c : {Case{"small", "<plist/>"}, Case{"empty", ""},
                        Case{"larger than a pipe holds, with every byte value", large}}) {
    SCOPED_TRACE(c.name);
    // The answer: the input's length and its bytes backwards, so both ways are checked.
    const std::optional<std::string> answer =
        runParseChild(c.input,
                      [](std::string bytes) {
                        std::string reversed(bytes.rbegin(), bytes.rend());
                        return std::optional(std::to_string(bytes.size()) + ":" + reversed);
                      },
                      {.maxAnswer = 4u << 20})
            .answer;
    ASSERT_TRUE(answer);
    EXPECT_TRUE(*answer == std::to_string(c.input.size()) + ":" +
                               std::string(c.input.rbegin(), c.input.rend()));
  }
}

#ifdef QUON_SANITIZED
constexpr bool kOpenPassesTheFilter = true;
#else
constexpr bool kOpenPassesTheFilter = false;
#endif

// Whatever goes wrong in the child, the helper gets no answer and goes on: once a second child
// failed too, or at once where the job itself had no answer.
TEST(ParseChild, AChildThatFailsTwiceGivesNoAnswer) {
  struct Case {
    const char* name;
    ParseJob job;
    ParseChildLimits limits;
  };
  const ParseChildLimits quick{.maxAnswer = 16, .wall = 300ms};
  const std::vector<Case> cases = {
      {"it has no answer", [](const std::string&) { return std::optional<std::string>(); },
       kLimits},
      {"it writes to read-only memory",
       [](const std::string&) {
         static const char kReadOnly[] = "x";
         *const_cast<volatile char*>(kReadOnly) = 'y';
         return std::optional<std::string>(kReadOnly);
       },
       kLimits},
      {"it traps",
       [](const std::string&) {
         __builtin_trap();
         return std::optional<std::string>("x");
       },
       kLimits},
      {"it aborts",
       [](const std::string&) {
         std::abort();
         return std::optional<std::string>("x");
       },
       kLimits},
      {"it throws",
       [](const std::string&) -> std::optional<std::string> { throw std::runtime_error("x"); },
       kLimits},
      {"it makes a call outside its list",
       [](const std::string&) { return std::optional(std::to_string(::syscall(SYS_getpgrp))); },
       kLimits},
      {"it opens a file",
       [](const std::string&) {
         const int fd = ::open("/", O_RDONLY | O_DIRECTORY);
         return fd >= 0 ? std::optional<std::string>("opened") : std::nullopt;
       },
       kLimits},
      {"it spins past the time limit",
       [](const std::string&) {
         spin();
         return std::optional<std::string>("x");
       },
       quick},
      {"it spins past its CPU limit",
       [](const std::string&) {
         spin();
         return std::optional<std::string>("x");
       },
       ParseChildLimits{.maxAnswer = 16, .cpuSeconds = 1}},
      {"its answer is over the limit", answering(std::string(17, 'a')), quick},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildCount count;
    const ParseChildResult result = runParseChild("input", counted(count, c.job), c.limits);
    EXPECT_FALSE(result.answer);
    // The sanitized build's filter lets open through for the sanitizers' runtime: the empty
    // Landlock domain refuses it, and the job itself then answers nothing.
    const bool unreadable = std::string_view(c.name) == "it has no answer" ||
                            (kOpenPassesTheFilter && std::string_view(c.name) == "it opens a file");
    EXPECT_EQ(result.failed, !unreadable);
    EXPECT_EQ(count.children(), unreadable ? 1 : 2);
  }
  EXPECT_EQ(runParseChild("input", answering(std::string(16, 'a')), quick).answer,
            std::string(16, 'a'));
}

// A child that fails once, as one that something killed, is followed by a new child, whose
// answer counts.
TEST(ParseChild, AChildThatFailsOnceIsTriedAgain) {
  const ChildCount count;
  const ParseChildResult result = runParseChild(
      "input",
      [&count](const std::string& bytes) {
        if (count.add() == 0) __builtin_trap();
        return std::optional(bytes + " parsed");
      },
      kLimits);
  EXPECT_EQ(result.answer, "input parsed");
  EXPECT_FALSE(result.failed);
  EXPECT_EQ(count.children(), 2);
}

#ifndef QUON_SANITIZED
// The child may add only so much address space to what it inherits (the sanitizers reserve
// terabytes of it, so their build sets no limit).
TEST(ParseChild, AChildPastItsMemoryLimitGivesNoAnswer) {
  const auto allocating = [](std::size_t bytes) {
    return [bytes](const std::string&) {
      std::string block(bytes, 'x');
      return std::optional(std::to_string(block.size()));
    };
  };
  const ParseChildLimits limits{.maxAnswer = 64, .memory = std::size_t{64} << 20};
  EXPECT_EQ(runParseChild("", allocating(std::size_t{16} << 20), limits).answer, "16777216");
  const ParseChildResult over = runParseChild("", allocating(std::size_t{256} << 20), limits);
  EXPECT_FALSE(over.answer);
  EXPECT_TRUE(over.failed);
}
#endif

// Seen from inside, with a few calls more than the child's own list, to look: it runs as its
// own user (this machine's, or nobody), holds only its two pipe ends, may open no file, signal
// nothing outside, gain no privilege and not be dumped.
TEST(ParseChild, TheChildRunsAsItsUserWithoutFilesOrSignals) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root has ids to give up";
  testing_support::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  dir.write("everyone-may-read", "x", 0644);
  const std::string readable = dir / "everyone-may-read";
  ParseChildLimits widened = kLimits;
  widened.filter = childFilterWith({"getresuid", "getresgid", "getgroups", "openat", "fcntl",
                                    "kill", "getppid", "prctl", "prlimit64"});
  const std::optional<std::string> answer =
      runParseChild(
          "",
          [&](const std::string&) {
            std::string report;
            uid_t ruid, euid, suid;
            gid_t rgid, egid, sgid;
            (void)::getresuid(&ruid, &euid, &suid);
            (void)::getresgid(&rgid, &egid, &sgid);
            report += "uids " + std::to_string(ruid) + " " + std::to_string(euid) + " " +
                      std::to_string(suid) + "\n";
            report += "gids " + std::to_string(rgid) + " " + std::to_string(egid) + " " +
                      std::to_string(sgid) + "\n";
            report += "groups " + std::to_string(::getgroups(0, nullptr)) + "\n";
            int open = 0;
            for (int fd = 0; fd < 1024; ++fd) open += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
            report += "descriptors " + std::to_string(open) + "\n";
            const int fd = ::open(readable.c_str(), O_RDONLY);
            report +=
                "open " + std::to_string(fd) + " " + (fd < 0 ? std::strerror(errno) : "") + "\n";
            const int signalled = ::kill(::getppid(), 0);
            report += "kill " + std::to_string(signalled) + " " +
                      (signalled < 0 ? std::strerror(errno) : "") + "\n";
            report +=
                "no_new_privs " + std::to_string(::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0)) + "\n";
            report += "dumpable " + std::to_string(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)) + "\n";
            rlimit cpu{};
            (void)::getrlimit(RLIMIT_CPU, &cpu);
            report += "cpu " + std::to_string(cpu.rlim_cur) + "\n";
            return std::optional(report);
          },
          widened)
          .answer;
  ASSERT_TRUE(answer);
#ifdef QUON_SANITIZED
  const char* descriptors = "descriptors 3\n";  // standard error, for the sanitizers' reports
#else
  const char* descriptors = "descriptors 2\n";
#endif
  const std::string uid = std::to_string(parseChildIds().uid);
  const std::string gid = std::to_string(parseChildIds().gid);
  EXPECT_EQ(*answer, "uids " + uid + " " + uid + " " + uid + "\n" + "gids " + gid + " " + gid +
                         " " + gid + "\n" + "groups 0\n" + descriptors +
                         "open -1 Permission denied\n" + "kill -1 Operation not permitted\n" +
                         "no_new_privs 1\n" + "dumpable 0\n" + "cpu " +
                         std::to_string(10 * kParseChildSlowdown) + "\n");
  // Everyone may read the file: only the Landlock domain kept the child out.
  EXPECT_EQ(dir.mode("everyone-may-read"), 0644u);
}

// The child ends without running anything of the helper's: a buffer the helper's stdio has not
// written yet is written once, by the helper.
TEST(ParseChild, TheChildLeavesTheHelpersBuffersAlone) {
  testing_support::TempDir dir;
  std::FILE* out = std::fopen((dir / "buffered").c_str(), "w");
  ASSERT_NE(out, nullptr);
  ASSERT_GE(std::fputs("once", out), 0);
  EXPECT_EQ(runParseChild("", answering("x"), kLimits).answer, "x");
  ASSERT_EQ(std::fclose(out), 0);
  EXPECT_EQ(dir.read("buffered"), "once");
}

// --- Sessions: one child, request after request. ---

// The job's answer names the child that gave it, so that a test can tell children apart.
ParseJob answeringWithPid() {
  return [](const std::string& bytes) {
    return std::optional(std::to_string(::getpid()) + ":" + bytes);
  };
}

const ParseChildLimits kWithPid{
    .maxAnswer = 8u << 20, .maxRequest = 4u << 20, .filter = childFilterWith({"getpid"})};

std::string askSession(ParseChildSession& session, std::initializer_list<std::string_view> parts,
                       bool& failed) {
  const ParseChildResult result =
      session.ask(std::span(parts.begin(), parts.size()), kWithPid.maxAnswer);
  failed = result.failed;
  return result.answer.value_or("");
}

pid_t pidOf(const std::string& answer) { return std::stoi(answer.substr(0, answer.find(':'))); }

TEST(ParseChildSession, OneChildAnswersRequestAfterRequest) {
  ParseChildSession session(answeringWithPid(), kWithPid);
  EXPECT_FALSE(session.running());
  const std::string large(3u << 20, 'x');
  bool failed = false;
  const std::string first = askSession(session, {"first"}, failed);
  EXPECT_TRUE(session.running());
  // Parts travel as one request; an empty request is a request too.
  const std::string parts = askSession(session, {"a", "", "bc", large}, failed);
  const std::string empty = askSession(session, {}, failed);
  EXPECT_FALSE(failed);
  const std::string pid = std::to_string(pidOf(first));
  EXPECT_EQ(first, pid + ":first");
  EXPECT_TRUE(parts == pid + ":abc" + large);
  EXPECT_EQ(empty, pid + ":");
  session.end();
  EXPECT_FALSE(session.running());
  EXPECT_NE(::kill(pidOf(first), 0), 0);  // reaped
}

// A child serves so many requests, under a CPU limit that many times a request's; then a new
// child takes over.
TEST(ParseChildSession, AChildEndsAfterItsLastRequest) {
  ParseChildLimits limits = kWithPid;
  limits.filter = childFilterWith({"getpid", "prlimit64"});
  ParseChildSession session(
      [](const std::string&) {
        rlimit cpu{};
        (void)::getrlimit(RLIMIT_CPU, &cpu);
        return std::optional(std::to_string(::getpid()) + ":" + std::to_string(cpu.rlim_cur));
      },
      limits, 2);
  std::vector<std::string> answers;
  answers.reserve(3);
  bool failed = false;
  for (int i = 0; i < 3; ++i) answers.push_back(askSession(session, {"x"}, failed));
  EXPECT_FALSE(failed);
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_NE(pidOf(answers[1]), pidOf(answers[2]));
  EXPECT_EQ(answers[0].substr(answers[0].find(':')),
            ":" + std::to_string(2 * 10 * kParseChildSlowdown));
}

// A way into the child's request pipe or its answer pipe, opened through /proc (as
// root may, since the child is not dumpable) for writing.
Fd intoChildPipe(pid_t pid, bool requestPipe) {
  for (int fd = 3; fd < 64; ++fd) {
    const std::string info = "/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd);
    std::FILE* f = std::fopen(info.c_str(), "r");
    if (f == nullptr) continue;
    unsigned flags = 0;
    char line[128];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, "flags:", 6) == 0) {
        flags = static_cast<unsigned>(std::strtoul(line + 6, nullptr, 8));
        break;
      }
    }
    (void)std::fclose(f);
    // The child reads its requests and writes its answers.
    if ((flags & O_ACCMODE) != (requestPipe ? O_RDONLY : O_WRONLY)) continue;
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    return Fd(::open(link.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  return Fd();
}

// A zombie: it ended and is not reaped yet.
bool endsBySelf(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    const std::string stat = testing_support::readFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    if (stat.find(") Z ") != std::string::npos) return true;
    ::usleep(10'000);
  }
  return false;
}

// Whatever happens to a child between two requests, the next request is answered, by a new
// child where the old one is gone or spoke out of turn.
TEST(ParseChildSession, ADeadOrMisbehavingChildIsReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may open the pipes of the child's user";
  std::string oversized{'Q'};
  for (const unsigned char b : {0x01, 0x00, 0x40, 0x00}) oversized += static_cast<char>(b);
  struct Case {
    const char* name;
    bool requestPipe;  // what is written into which pipe; nothing: the child is killed
    std::string bytes;
    bool childEnds;  // by itself, on what it read
  };
  for (const Case& c :
       {Case{"killed", true, "", false},
        Case{"a request of another kind", true, std::string("R\0\0\0\0", 5), true},
        Case{"a request over the limit", true, oversized, true},
        Case{"stray bytes after its answer", false, std::string("?\0\0\0\0", 5), false}}) {
    SCOPED_TRACE(c.name);
    ParseChildSession session(answeringWithPid(), kWithPid);
    bool failed = false;
    const pid_t first = pidOf(askSession(session, {"one"}, failed));
    if (c.bytes.empty()) {
      ASSERT_EQ(::kill(first, SIGKILL), 0);
    } else {
      const Fd into = intoChildPipe(first, c.requestPipe);
      ASSERT_TRUE(into);
      ASSERT_EQ(::write(into.get(), c.bytes.data(), c.bytes.size()),
                static_cast<ssize_t>(c.bytes.size()));
      // The child ends on a request it may not take; the helper ends one that spoke out of turn.
      if (c.childEnds) {
        EXPECT_TRUE(endsBySelf(first));
      }
    }
    const std::string second = askSession(session, {"two"}, failed);
    EXPECT_FALSE(failed);
    EXPECT_TRUE(second.ends_with(":two")) << second;
    EXPECT_NE(pidOf(second), first);
  }
}

// A request over the limit is never sent, and no child runs for it.
TEST(ParseChildSession, ARequestOverTheLimitIsNotSent) {
  const ChildCount count;
  ParseChildSession session(counted(count, answering("x")), {.maxAnswer = 16, .maxRequest = 4});
  const std::string_view parts[] = {"ab", "cde"};
  const ParseChildResult result = session.ask(parts, 16);
  EXPECT_FALSE(result.answer);
  EXPECT_TRUE(result.failed);
  EXPECT_EQ(result.error, EMSGSIZE);
  EXPECT_EQ(count.children(), 0);
  EXPECT_EQ(session.ask(std::span(parts).first(1), 16).answer, "x");
}

}  // namespace
}  // namespace host
