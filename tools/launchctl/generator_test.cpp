#include "generator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/base/plist_value.h"
#include "temp_dir.h"
#include "unit_set.h"
#include "unloaded.h"

namespace launchctl {
namespace {

using testing_support::TempDir;

// A list of the job LABEL, with these entries after its Label and a long sleep.
std::string list(const std::string& label, const std::string& entries = "") {
  return "<plist version=\"1.0\"><dict><key>Label</key><string>" + label +
         "</string><key>ProgramArguments</key><array><string>/bin/sleep</string>"
         "<string>600</string></array>" +
         entries + "</dict></plist>";
}
const std::string kAtLoad = "<key>RunAtLoad</key><true/>";
const std::string kDisabled = "<key>Disabled</key><true/>";

// A scratch root with the generator's places in it, written as root's and 0644 unless told.
class GeneratorRoot {
 public:
  GeneratorRoot() {
    dir.mkdir("Library/LaunchDaemons");
    dir.mkdir("etc/quon-launchctl");
    dir.mkdir("run/systemd/system");
    dir.mkdir("lib/systemd/system");
    dir.mkdir("out");
    paths.overrides = overrides.c_str();
    paths.daemons = daemons.c_str();
    paths.loaderUnits = loaderUnits.c_str();
    paths.unloaded = unloaded.c_str();
    paths.unitFolders = {dir / "lib/systemd/system"};
  }
  void addList(const std::string& label, const std::string& text, mode_t mode = 0644) const {
    dir.write("Library/LaunchDaemons/" + label + ".plist", text, mode);
  }
  // The store: label -> Disabled.
  void store(const std::vector<std::pair<std::string, bool>>& entries, mode_t mode = 0600) const {
    std::string xml = "<plist version=\"1.0\"><dict>";
    for (const auto& [label, disabled] : entries) {
      xml += "<key>" + label + "</key><dict><key>Disabled</key><" + (disabled ? "true" : "false") +
             "/></dict>";
    }
    dir.write("etc/quon-launchctl/overrides.plist", xml + "</dict></plist>", mode);
  }
  Generated run() {
    messages.clear();
    return generate(
        paths, dir / "out",
        [this](const std::string& path, const std::string& line) {
          messages.push_back(std::filesystem::path(path).filename().string() + ": " + line);
        },
        [this](const std::string& line) { messages.push_back(line); });
  }
  [[nodiscard]] std::vector<std::string> written() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "out")) {
      names.push_back(e.path().lexically_relative(dir / "out").string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir;
  std::string overrides = dir / "etc/quon-launchctl/overrides.plist";
  std::string daemons = dir / "Library/LaunchDaemons";
  std::string loaderUnits = dir / "run/systemd/system";
  std::string unloaded = dir / "run/quon-launchctl";
  GeneratorPaths paths;
  std::vector<std::string> messages;
};

bool mentions(const std::vector<std::string>& messages, const std::string& what) {
  return std::any_of(messages.begin(), messages.end(),
                     [&](const std::string& m) { return m.find(what) != std::string::npos; });
}

#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "the lists and the store are root's: needs root"

// What load without -w or -F would load, and start, is what the generator writes, and wants.
TEST(Generator, WritesTheEnabledJobsAndWantsThoseThatRunAtLoad) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::string list;
    std::vector<std::pair<std::string, bool>> store;
    std::vector<std::string> written;
  };
  const std::vector<std::string> wanted = {"com.example.job.service", "multi-user.target.wants",
                                           "multi-user.target.wants/com.example.job.service"};
  const std::vector<std::string> loadedOnly = {"com.example.job.service"};
  const Case cases[] = {
      {"run at load", list("com.example.job", kAtLoad), {}, wanted},
      {"kept alive", list("com.example.job", "<key>KeepAlive</key><true/>"), {}, wanted},
      {"loaded only", list("com.example.job"), {}, loadedOnly},
      {"disabled by its list", list("com.example.job", kAtLoad + kDisabled), {}, {}},
      {"enabled by load -w",
       list("com.example.job", kAtLoad + kDisabled),
       {{"com.example.job", false}},
       wanted},
      {"disabled by unload -w", list("com.example.job", kAtLoad), {{"com.example.job", true}}, {}},
      {"another job's override",
       list("com.example.job", kAtLoad),
       {{"com.example.x", true}},
       wanted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeneratorRoot root;
    root.addList("com.example.job", c.list);
    if (!c.store.empty()) root.store(c.store);
    const Generated g = root.run();
    EXPECT_EQ(root.written(), c.written);
    EXPECT_EQ(g.jobs, c.written.empty() ? 0 : 1);
    EXPECT_EQ(g.skipped, 0);
    EXPECT_TRUE(root.messages.empty()) << root.messages.front();
  }
}

TEST(Generator, TheUnitIsTheOneLoadWouldWriteAndTheLinkNamesIt) {
  REQUIRE_ROOT();
  GeneratorRoot root;
  root.addList("com.example.job", list("com.example.job", kAtLoad));
  (void)root.run();
  const std::string path = root.daemons + "/com.example.job.plist";
  const JobReading reading =
      readJob({{"Label", host::PlistValue{std::string("com.example.job")}},
               {"ProgramArguments",
                host::PlistValue{host::PlistArray{host::PlistValue{std::string("/bin/sleep")},
                                                  host::PlistValue{std::string("600")}}}},
               {"RunAtLoad", host::PlistValue{true}}});
  ASSERT_TRUE(reading.job);
  EXPECT_EQ(root.dir.read("out/com.example.job.service"),
            unitFilesOf(*reading.job, path).front().text);
  EXPECT_EQ(root.dir.mode("out/com.example.job.service"), 0644U);
  EXPECT_EQ(std::filesystem::read_symlink(root.dir /
                                          "out/multi-user.target.wants/com.example.job.service"),
            root.dir / "out/com.example.job.service");
}

// A list that load refuses is skipped with load's message; the others are written.
TEST(Generator, ABadListIsSkippedWithItsMessageAndTheOthersAreWritten) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::string list;
    mode_t mode;
    std::string message;
  };
  const Case cases[] = {
      {"writable by others", list("com.example.bad", kAtLoad), 0666,
       "com.example.bad.plist: Dubious ownership on file (skipping)"},
      {"a wrong type", list("com.example.bad", "<key>RunAtLoad</key><string>yes</string>"), 0644,
       "\"RunAtLoad\""},
      {"not a list", "<plist><dict>", 0644, "com.example.bad.plist: not a property list"},
      {"a system unit's label", list("ssh", kAtLoad), 0644,
       "the unit ssh.service is not the loader's"},
      {"load's unit of someone else", list("other", kAtLoad), 0644,
       "the unit other.service is not the loader's"},
      {"a label twice", list("com.example.good", kAtLoad), 0644,
       "another list has the label \"com.example.good\" already"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeneratorRoot root;
    root.dir.write("lib/systemd/system/ssh.service", "[Service]\nExecStart=/bin/true\n");
    root.dir.write("run/systemd/system/other.service", "[Service]\nExecStart=/bin/true\n");
    root.addList("com.example.good", list("com.example.good", kAtLoad));
    root.addList("com.example.bad", c.list, c.mode);
    const Generated g = root.run();
    EXPECT_EQ(g.jobs, 1);
    EXPECT_EQ(g.skipped, 1);
    EXPECT_TRUE(mentions(root.messages, c.message)) << c.message;
    EXPECT_EQ(root.written(),
              (std::vector<std::string>{"com.example.good.service", "multi-user.target.wants",
                                        "multi-user.target.wants/com.example.good.service"}));
  }
}

// A daemon-reload runs the generator again: a job unloaded since boot stays unloaded.
TEST(Generator, AJobUnloadedSinceBootIsLeftOutUntilLoaded) {
  REQUIRE_ROOT();
  GeneratorRoot root;
  root.dir.mkdir("run/quon-launchctl");
  const std::string& marks = root.unloaded;
  root.addList("com.example.job", list("com.example.job", kAtLoad));
  root.addList("com.example.other", list("com.example.other", kAtLoad));
  markUnloaded(marks, "com.example.job.service");
  EXPECT_TRUE(isUnloaded(marks, "com.example.job.service"));
  EXPECT_EQ(root.run().jobs, 1);
  EXPECT_FALSE(root.dir.exists("out/com.example.job.service"));
  EXPECT_TRUE(root.dir.exists("out/com.example.other.service"));
  clearUnloaded(marks, "com.example.job.service");
  EXPECT_FALSE(isUnloaded(marks, "com.example.job.service"));
  EXPECT_EQ(root.run().jobs, 2);
}

TEST(Generator, TheLoadersOwnUnitIsNoSystemUnit) {
  REQUIRE_ROOT();
  GeneratorRoot root;
  root.addList("com.example.job", list("com.example.job", kAtLoad));
  root.dir.write("run/systemd/system/com.example.job.service",
                 "# Made by launchctl (quon-launchctl) from x\n[Service]\n");
  EXPECT_EQ(root.run().jobs, 1);
  EXPECT_TRUE(root.messages.empty());
}

// A store that is not root's alone leaves every job's state unknown: nothing is loaded.
TEST(Generator, AnUntrustedStoreLoadsNothingAndSaysWhy) {
  REQUIRE_ROOT();
  GeneratorRoot root;
  root.addList("com.example.job", list("com.example.job", kAtLoad));
  root.store({{"com.example.job", false}}, 0666);
  EXPECT_EQ(root.run().jobs, 0);
  EXPECT_TRUE(root.written().empty());
  EXPECT_TRUE(mentions(root.messages, "no job is loaded at boot"));
}

TEST(Generator, NoFolderOfListsIsNoJob) {
  REQUIRE_ROOT();
  GeneratorRoot root;
  std::filesystem::remove(root.daemons);
  EXPECT_EQ(root.run().jobs, 0);
  EXPECT_TRUE(root.messages.empty());
}

}  // namespace
}  // namespace launchctl
