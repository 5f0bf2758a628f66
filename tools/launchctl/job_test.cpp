#include "job.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit_file.h"

namespace launchctl {
namespace {

using host::PlistArray;
using host::PlistDictionary;
using host::PlistValue;

PlistValue text(const std::string& s) { return PlistValue{s}; }
PlistValue flag(bool b) { return PlistValue{b}; }
PlistValue integer(long long n) {
  return PlistValue{host::PlistInteger{n < 0, n < 0 ? 0 - std::uint64_t(n) : std::uint64_t(n)}};
}
PlistValue array(const std::vector<std::string>& items) {
  PlistArray a;
  for (const std::string& s : items) a.push_back(text(s));
  return PlistValue{a};
}
PlistValue dict(PlistDictionary d) { return PlistValue{std::move(d)}; }

PlistDictionary sleeper() {
  return {{"Label", text("com.example.sleeper")},
          {"ProgramArguments", array({"/bin/sleep", "1000"})}};
}

PlistDictionary with(PlistDictionary list, const PlistDictionary& more) {
  for (const auto& entry : more) {
    std::erase_if(list, [&](const auto& e) { return e.first == entry.first; });
    list.push_back(entry);
  }
  return list;
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool hasLine(const std::string& unit, const std::string& line) {
  const std::vector<std::string> all = lines(unit);
  return std::find(all.begin(), all.end(), line) != all.end();
}

std::string unitOf(const PlistDictionary& list) {
  const JobReading r = readJob(list);
  EXPECT_TRUE(r.job.has_value()) << r.refusal;
  return r.job ? unitFileText(*r.job, "/Library/LaunchDaemons/x.plist") : "";
}

TEST(KeyTable, EachKeyBecomesItsUnitSetting) {
  struct Case {
    const char* name;
    PlistDictionary keys;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"ProgramArguments alone", {}, {"ExecStart=:@\"/bin/sleep\" \"/bin/sleep\" \"1000\""}},
      {"Program beside ProgramArguments",
       {{"Program", text("/usr/bin/sleep")}},
       {"ExecStart=:@\"/usr/bin/sleep\" \"/bin/sleep\" \"1000\""}},
      {"Label", {}, {"Description=com.example.sleeper"}},
      {"UserName", {{"UserName", text("nobody")}}, {"User=nobody"}},
      {"GroupName", {{"GroupName", text("nogroup")}}, {"Group=nogroup"}},
      {"WorkingDirectory", {{"WorkingDirectory", text("/srv")}}, {"WorkingDirectory=/srv"}},
      {"RootDirectory", {{"RootDirectory", text("/srv/root")}}, {"RootDirectory=/srv/root"}},
      {"EnvironmentVariables",
       {{"EnvironmentVariables", dict({{"A", text("x y")}, {"B_2", text("50%")}})}},
       {"Environment=\"A=x y\"", "Environment=\"B_2=50%%\""}},
      {"Umask", {{"Umask", integer(18)}}, {"UMask=0022"}},
      {"StandardInPath", {{"StandardInPath", text("/in")}}, {"StandardInput=file:/in"}},
      {"no StandardInPath", {}, {"StandardInput=null"}},
      {"StandardOutPath", {{"StandardOutPath", text("/o")}}, {"StandardOutput=append:/o"}},
      {"StandardErrorPath", {{"StandardErrorPath", text("/e")}}, {"StandardError=append:/e"}},
      {"KeepAlive true",
       {{"KeepAlive", flag(true)}},
       {"Restart=always", "StartLimitIntervalSec=0"}},
      {"KeepAlive false", {{"KeepAlive", flag(false)}}, {"Restart=no"}},
      {"KeepAlive after success",
       {{"KeepAlive", dict({{"SuccessfulExit", flag(true)}})}},
       {"Restart=on-success"}},
      {"KeepAlive after failure",
       {{"KeepAlive", dict({{"SuccessfulExit", flag(false)}})}},
       {"Restart=on-failure"}},
      {"OnDemand false", {{"OnDemand", flag(false)}}, {"Restart=always"}},
      {"KeepAlive beats OnDemand",
       {{"OnDemand", flag(false)}, {"KeepAlive", flag(false)}},
       {"Restart=no"}},
      {"no KeepAlive", {}, {"Restart=no", "RestartSec=10", "TimeoutStopSec=20"}},
      {"ExitTimeOut", {{"ExitTimeOut", integer(5)}}, {"TimeoutStopSec=5"}},
      {"ExitTimeOut 0", {{"ExitTimeOut", integer(0)}}, {"TimeoutStopSec=infinity"}},
      {"ThrottleInterval", {{"ThrottleInterval", integer(3)}}, {"RestartSec=3"}},
      {"Nice", {{"Nice", integer(5)}}, {"Nice=5"}},
      {"Nice past the range", {{"Nice", integer(-40)}}, {"Nice=-20"}},
      {"LowPriorityIO", {{"LowPriorityIO", flag(true)}}, {"IOSchedulingClass=idle"}},
      {"AbandonProcessGroup", {{"AbandonProcessGroup", flag(true)}}, {"KillMode=process"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string unit = unitOf(with(sleeper(), c.keys));
    for (const std::string& line : c.expected)
      EXPECT_TRUE(hasLine(unit, line)) << line << "\n" << unit;
  }
}

TEST(KeyTable, FlagsThatAreFalseAddNothing) {
  const std::string unit = unitOf(with(sleeper(), {{"LowPriorityIO", flag(false)},
                                                   {"AbandonProcessGroup", flag(false)},
                                                   {"InitGroups", flag(true)},
                                                   {"Disabled", flag(true)}}));
  for (const char* setting : {"IOSchedulingClass", "KillMode", "StartLimitIntervalSec", "Nice"}) {
    EXPECT_EQ(unit.find(setting), std::string::npos) << setting;
  }
}

TEST(KeyTable, WhenTheJobStartsAtLoad) {
  struct Case {
    const char* name;
    PlistDictionary keys;
    bool starts;
  };
  const Case cases[] = {
      {"nothing said", {}, false},
      {"RunAtLoad", {{"RunAtLoad", flag(true)}}, true},
      {"KeepAlive", {{"KeepAlive", flag(true)}}, true},
      {"KeepAlive after failure", {{"KeepAlive", dict({{"SuccessfulExit", flag(false)}})}}, true},
      {"KeepAlive of conditions not carried out",
       {{"KeepAlive", dict({{"PathState", dict({})}})}},
       false},
      {"OnDemand false", {{"OnDemand", flag(false)}}, true},
      {"OnDemand true", {{"OnDemand", flag(true)}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JobReading r = readJob(with(sleeper(), c.keys));
    ASSERT_TRUE(r.job) << r.refusal;
    EXPECT_EQ(startsAtLoad(*r.job), c.starts);
  }
}

// A date is the wrong type for every key of the table.
TEST(KeyTable, AValueOfTheWrongTypeRefusesTheListNamingTheKey) {
  for (const std::string_view key : tableKeys()) {
    SCOPED_TRACE(std::string(key));
    const JobReading r =
        readJob(with(sleeper(), {{std::string(key), PlistValue{host::PlistDate{}}}}));
    EXPECT_FALSE(r.job);
    EXPECT_NE(r.refusal.find("\"" + std::string(key) + "\""), std::string::npos) << r.refusal;
  }
}

TEST(KeyTable, ValuesNoUnitCanHoldRefuseTheList) {
  struct Case {
    const char* name;
    PlistDictionary keys;
    std::string named;
  };
  const Case cases[] = {
      {"relative folder", {{"WorkingDirectory", text("srv")}}, "WorkingDirectory"},
      {"line end in a user", {{"UserName", text("nobody\nUser=root")}}, "UserName"},
      {"folder ending in a backslash", {{"RootDirectory", text("/srv\\")}}, "RootDirectory"},
      {"a variable that is not one",
       {{"EnvironmentVariables", dict({{"A=B", text("x")}})}},
       "EnvironmentVariables"},
      {"a mask too large", {{"Umask", integer(01000)}}, "Umask"},
      {"a negative time", {{"ExitTimeOut", integer(-1)}}, "ExitTimeOut"},
      {"an argument that is no string",
       {{"ProgramArguments", PlistValue{PlistArray{text("/bin/sleep"), integer(1)}}}},
       "ProgramArguments"},
      {"a SuccessfulExit that is no boolean",
       {{"KeepAlive", dict({{"SuccessfulExit", text("yes")}})}},
       "KeepAlive"},
      {"a relative Program", {{"Program", text("bin/sleep")}}, "Program"},
      {"a program read as a prefix", {{"ProgramArguments", array({"-sleep"})}}, "ProgramArguments"},
      {"a program in a relative folder",
       {{"ProgramArguments", array({"bin/sleep"})}},
       "ProgramArguments"},
      {"no program", {{"ProgramArguments", PlistValue{PlistArray{}}}}, "ProgramArguments"},
      {"an empty label", {{"Label", text("")}}, "Label"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JobReading r = readJob(with(sleeper(), c.keys));
    EXPECT_FALSE(r.job);
    EXPECT_NE(r.refusal.find("\"" + c.named + "\""), std::string::npos) << r.refusal;
  }
  EXPECT_FALSE(readJob({{"ProgramArguments", array({"/bin/true"})}}).job) << "no label";
  EXPECT_FALSE(readJob({{"Label", text("x")}}).job) << "no program";
}

TEST(KeyTable, AProgramNamedWithoutAFolderIsLookedUp) {
  const std::string unit = unitOf(with(sleeper(), {{"ProgramArguments", array({"sleep", "5"})}}));
  EXPECT_TRUE(hasLine(unit, "ExecStart=:@\"sleep\" \"sleep\" \"5\"")) << unit;
}

TEST(KeyTable, UnknownKeysAreIgnoredWithAWarningEach) {
  const JobReading r =
      readJob(with(sleeper(), {{"MachServices", dict({})},
                               {"LaunchOnlyOnce", flag(true)},
                               {"KeepAlive", dict({{"NetworkState", flag(true)}})}}));
  ASSERT_TRUE(r.job) << r.refusal;
  ASSERT_EQ(r.warnings.size(), 3U);
  EXPECT_NE(r.warnings[0].find("\"MachServices\""), std::string::npos);
  EXPECT_NE(r.warnings[1].find("\"LaunchOnlyOnce\""), std::string::npos);
  EXPECT_NE(r.warnings[2].find("\"NetworkState\""), std::string::npos);
  EXPECT_TRUE(readJob(sleeper()).warnings.empty());
}

TEST(UnitFile, NoByteOfAListAddsASetting) {
  const JobReading r = readJob(
      with(sleeper(),
           {{"ProgramArguments", array({"/bin/echo", "a\"\nUser=root", "50% $HOME", "back\\", ""})},
            {"EnvironmentVariables", dict({{"X", text("1\"\nExecStartPre=/bin/false")}})},
            {"Label", text("odd\\label%n")}}));
  ASSERT_TRUE(r.job) << r.refusal;
  const std::string unit = unitFileText(*r.job, "/tmp/a\nUser=root.plist");
  const std::vector<std::string> expected = {
      "# Made by launchctl (quon-launchctl) from /tmp/a\\x0aUser=root.plist",
      "[Unit]",
      "Description=odd\\x5clabel%%n",
      "",
      "[Service]",
      "Type=simple",
      R"(ExecStart=:@"/bin/echo" "/bin/echo" "a\"\x0aUser=root" "50%% $HOME" "back\\" "")",
      "Environment=\"X=1\\\"\\x0aExecStartPre=/bin/false\"",
      "StandardInput=null",
      "Restart=no",
      "RestartSec=10",
      "TimeoutStopSec=20",
  };
  EXPECT_EQ(lines(unit), expected);
  EXPECT_TRUE(isLoadersUnitFile(unit));
  EXPECT_FALSE(isLoadersUnitFile("[Unit]\n# Made by launchctl (quon-launchctl) from x\n"));
}

// The manual's table of keys is the key table, row for row.
TEST(KeyTable, TheManualHasARowForEachKey) {
  std::ifstream manual(QUON_LAUNCHCTL_MANUAL);
  ASSERT_TRUE(manual) << QUON_LAUNCHCTL_MANUAL;
  std::vector<std::string> rows;
  for (std::string line; std::getline(manual, line);) {
    if (line.starts_with(".It Sy ")) rows.push_back(line.substr(7, line.find(' ', 7) - 7));
  }
  const std::vector<std::string_view> keys = tableKeys();
  EXPECT_EQ(rows, std::vector<std::string>(keys.begin(), keys.end()));
}

}  // namespace
}  // namespace launchctl
