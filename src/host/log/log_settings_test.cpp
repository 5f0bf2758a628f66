#include "host/log/log_settings.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace host {
namespace {

using testing_support::TempDir;

TEST(LogSettings, ParsesTheLogKey) {
  struct Case {
    const char* text;
    LogLevel level;
  };
  const Case cases[] = {
      {"", LogLevel::off},
      {"log = refusals\n", LogLevel::refusals},
      {"log=all", LogLevel::all},
      {"  log\t=\tall  \r\n", LogLevel::all},
      {"log = all # everything\n", LogLevel::all},
      {"# log = all\n", LogLevel::off},
      {"log = all\nlog = off\n", LogLevel::off},
      {"log = refusals\nlog = loud\n", LogLevel::refusals},
      {"log = All\n", LogLevel::off},
      {"logs = all\nverbose = yes\n", LogLevel::off},
      {"log all\n", LogLevel::off},
      {"log = all = yes\n", LogLevel::off},
      {"color = red\nlog = refusals\n", LogLevel::refusals},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseLogLevel(c.text), c.level);
  }
}

// Each case starts from a sound folder and file asking for `all`, and spoils one thing.
TEST(LogSettings, ReadsOnlyASoundFileOfRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the files";
  struct Case {
    const char* name;
    void (*spoil)(const TempDir&);
    LogLevel level;
  };
  const Case cases[] = {
      {"sound", [](const TempDir&) {}, LogLevel::all},
      {"missing", [](const TempDir& d) { ::unlink((d / "quon/helper.conf").c_str()); },
       LogLevel::off},
      {"not root's",
       [](const TempDir& d) { EXPECT_EQ(::chown((d / "quon/helper.conf").c_str(), 1000, 0), 0); },
       LogLevel::off},
      {"group may write", [](const TempDir& d) { ::chmod((d / "quon/helper.conf").c_str(), 0664); },
       LogLevel::off},
      {"others may write",
       [](const TempDir& d) { ::chmod((d / "quon/helper.conf").c_str(), 0602); }, LogLevel::off},
      {"read-only for root alone",
       [](const TempDir& d) { ::chmod((d / "quon/helper.conf").c_str(), 0400); }, LogLevel::all},
      {"folder not root's",
       [](const TempDir& d) { EXPECT_EQ(::chown((d / "quon").c_str(), 1000, 0), 0); },
       LogLevel::off},
      {"folder others may write", [](const TempDir& d) { ::chmod((d / "quon").c_str(), 0757); },
       LogLevel::off},
      {"file a link to a sound file",
       [](const TempDir& d) {
         d.write("real.conf", "log = all\n");
         ::unlink((d / "quon/helper.conf").c_str());
         d.symlink(d / "real.conf", "quon/helper.conf");
       },
       LogLevel::off},
      {"folder a link to a sound folder",
       [](const TempDir& d) {
         EXPECT_EQ(::rename((d / "quon").c_str(), (d / "real").c_str()), 0);
         d.symlink(d / "real", "quon");
       },
       LogLevel::off},
      {"a FIFO",
       [](const TempDir& d) {
         ::unlink((d / "quon/helper.conf").c_str());
         ::mkfifo((d / "quon/helper.conf").c_str(), 0644);
       },
       LogLevel::off},
      {"a folder",
       [](const TempDir& d) {
         ::unlink((d / "quon/helper.conf").c_str());
         d.mkdir("quon/helper.conf");
       },
       LogLevel::off},
      {"too large",
       [](const TempDir& d) {
         d.write("quon/helper.conf", "log = all\n" + std::string(kMaxSettingsSize, '#'));
       },
       LogLevel::off},
      {"at the limit",
       [](const TempDir& d) {
         d.write("quon/helper.conf", "log = all\n#" + std::string(kMaxSettingsSize - 11, 'x'));
       },
       LogLevel::all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    dir.mkdir("quon");
    ::chmod((dir / "quon").c_str(), 0755);
    dir.write("quon/helper.conf", "log = all\n");
    c.spoil(dir);
    EXPECT_EQ(readLogLevel((dir / "quon").c_str(), "helper.conf"), c.level);
  }
}

}  // namespace
}  // namespace host
