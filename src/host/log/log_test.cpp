#include "host/log/log.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/base/fd.h"
#include "host/log/log_sink.h"
#include "temp_dir.h"

namespace host {
namespace {

using testing_support::TempDir;

// A stand-in for /dev/log: a datagram socket in a scratch folder, whose lines are read without
// waiting.
class LogReader {
 public:
  LogReader() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path().c_str(), path().size() + 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  ~LogReader() { startLogTo(LogLevel::off, ""); }
  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;

  [[nodiscard]] std::string path() const { return dir_ / "log"; }
  // The messages received so far, each without the part up to "]: ".
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) break;
      const std::string line(buffer, static_cast<std::size_t>(n));
      const std::size_t start = line.find("]: ");
      out.push_back(line.substr(0, 4) +
                    (start == std::string::npos ? line : line.substr(start + 3)));
    }
    return out;
  }

 private:
  TempDir dir_;
  Fd fd_;
};

void logOneOfEach() {
  logRun("hide", 1000, true);
  logRun("no command", 1001, false);
  logRefusal("/etc/ppp/chap-secrets.staged\n", "hard-linked");
  logFailure("rename /etc/ppp/chap-secrets", ENOSPC);
  logFailure("sync /etc/ppp", -EIO);
}

TEST(Log, EachLevelSendsItsLines) {
  struct Case {
    LogLevel level;
    std::vector<std::string> messages;
  };
  const std::vector<std::string> refusals = {
      "<85>refused /etc/ppp/chap-secrets.staged\\x0a: hard-linked",
      "<83>rename /etc/ppp/chap-secrets: ENOSPC",
      "<83>sync /etc/ppp: EIO",
  };
  std::vector<std::string> all = {"<86>hide, caller uid 1000: succeeded",
                                  "<86>no command, caller uid 1001: failed"};
  all.insert(all.end(), refusals.begin(), refusals.end());
  const Case cases[] = {{LogLevel::off, {}}, {LogLevel::refusals, refusals}, {LogLevel::all, all}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    const LogReader reader;
    startLogTo(c.level, reader.path());
    logOneOfEach();
    EXPECT_EQ(reader.messages(), c.messages);
  }
}

TEST(Log, AnUnknownErrorIsNamedByItsNumber) {
  const LogReader reader;
  startLogTo(LogLevel::refusals, reader.path());
  logFailure("open /x", 9999);
  EXPECT_EQ(reader.messages(), std::vector<std::string>{"<83>open /x: errno 9999"});
}

// Neither a missing log nor one whose queue is full and never read holds the caller: the
// test ends instead of hanging. The missing one is not asked again for each line.
TEST(Log, AMissingOrFullLogLosesTheLine) {
  const TempDir dir;
  startLogTo(LogLevel::all, dir / "missing");
  for (int i = 0; i < 100; ++i) logOneOfEach();

  const LogReader reader;
  startLogTo(LogLevel::all, reader.path());
  for (int i = 0; i < 10000; ++i) logRefusal("/a/path/that/fills/the/queue", "full");
  EXPECT_FALSE(reader.messages().empty());
  logRefusal("/after", "drained");
  EXPECT_EQ(reader.messages(), std::vector<std::string>{"<85>refused /after: drained"})
      << "the socket stays usable after lines were lost";
}

// With logging off not even the socket is opened.
TEST(Log, OffOpensNothing) {
  const LogReader reader;
  startLogTo(LogLevel::off, reader.path());
  const std::size_t descriptors = testing_support::namesIn("/proc/self/fd").size();
  logOneOfEach();
  EXPECT_EQ(testing_support::namesIn("/proc/self/fd").size(), descriptors);
  EXPECT_TRUE(reader.messages().empty());
  startLogTo(LogLevel::refusals, reader.path());
  logRun("hide", 0, true);
  EXPECT_TRUE(reader.messages().empty()) << "a run is logged with all only";
}

}  // namespace
}  // namespace host
