#include "host/proc/process.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "host/base/fd.h"

namespace host {
namespace {

// Runs `script` with /bin/sh and returns what it printed.
std::string outputOf(const std::string& script) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const std::optional<pid_t> pid = spawnChild("/bin/sh", {"-c", script}, {.out = fds[1]});
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid) ::waitpid(*pid, &status, 0);
  return pid ? out : "spawn failed";
}

TEST(Process, ChildrenGetAFixedEnvironmentAndTheRootFolder) {
  ::setenv("LD_QUON_TEST", "1", 1);
  ::setenv("QUON_TEST_DROPPED", "1", 1);
  const std::string path = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent:/usr/bin:/bin", 1);
  const std::string env = outputOf("/usr/bin/env; pwd");
  ::unsetenv("LD_QUON_TEST");
  ::unsetenv("QUON_TEST_DROPPED");
  ::setenv("PATH", path.c_str(), 1);
  // The shell adds PWD and the like itself; nothing else of this process's may reach it.
  EXPECT_EQ(env.find("LD_QUON_TEST"), std::string::npos);
  EXPECT_EQ(env.find("QUON_TEST_DROPPED"), std::string::npos);
  EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos);
  EXPECT_TRUE(env.ends_with("\n/\n")) << env;
}

TEST(Process, ChildrenGetOnlyTheStandardDescriptors) {
  const Fd leaked(::open("/dev/null", O_RDONLY));  // no close-on-exec, as a caller may leave
  ASSERT_GE(leaked.get(), 3);
  const std::string fds = outputOf("ls /proc/$$/fd");
  EXPECT_EQ(fds, "0\n1\n2\n");
}

TEST(Process, AMissingProgramIsReported) { EXPECT_FALSE(spawnChild("/nonexistent/tool", {})); }

}  // namespace
}  // namespace host
