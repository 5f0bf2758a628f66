#include "job_triggers.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit_set.h"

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
PlistValue dict(PlistDictionary d) { return PlistValue{std::move(d)}; }
PlistValue array(PlistArray a) { return PlistValue{std::move(a)}; }

PlistDictionary job(const PlistDictionary& more) {
  PlistDictionary list = {{"Label", text("com.example.job")},
                          {"ProgramArguments", array({text("/bin/sleep"), text("9")})}};
  list.insert(list.end(), more.begin(), more.end());
  return list;
}

// Each unit file's name, and its lines.
std::vector<std::pair<std::string, std::vector<std::string>>> unitsOf(const PlistDictionary& list,
                                                                      JobReading& reading) {
  reading = readJob(list);
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  if (!reading.job) return out;
  for (const UnitFile& f : unitFilesOf(*reading.job, "/L/x.plist")) {
    std::vector<std::string> lines;
    std::istringstream in(f.text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    out.emplace_back(f.name + (f.wantedBy.empty() ? "" : " < " + f.wantedBy), lines);
  }
  return out;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Each key that starts a job becomes the unit that carries its meaning, wanted by the target
// that arms it at boot.
TEST(TriggerKeys, EachBecomesItsUnit) {
  struct Case {
    const char* name;
    PlistDictionary keys;
    std::string unit;  // name < target
    std::vector<std::string> lines;
  };
  const PlistValue port = dict({{"SockServiceName", integer(8080)}});
  const Case cases[] = {
      {"a stream on every address",
       {{"Sockets", dict({{"Listeners", port}})}},
       "com.example.job.socket < sockets.target",
       {"ListenStream=8080", "Accept=no", "FileDescriptorName=Listeners"}},
      {"IPv4 on localhost",
       {{"Sockets", dict({{"L", dict({{"SockServiceName", text("53")},
                                      {"SockNodeName", text("localhost")},
                                      {"SockFamily", text("IPv4")},
                                      {"SockType", text("dgram")}})}})}},
       "com.example.job.socket < sockets.target",
       {"ListenDatagram=127.0.0.1:53"}},
      {"localhost of both families",
       {{"Sockets", dict({{"L", dict({{"SockServiceName", integer(7)},
                                      {"SockNodeName", text("localhost")}})}})}},
       "com.example.job.socket < sockets.target",
       {"ListenStream=127.0.0.1:7", "ListenStream=[::1]:7"}},
      {"IPv6 only",
       {{"Sockets",
         dict({{"L", dict({{"SockServiceName", integer(7)}, {"SockFamily", text("IPv6")}})}})}},
       "com.example.job.socket < sockets.target",
       {"ListenStream=[::]:7", "BindIPv6Only=ipv6-only"}},
      {"a numeric node",
       {{"Sockets", dict({{"L", dict({{"SockServiceName", integer(7)},
                                      {"SockNodeName", text("10.0.0.1")}})}})}},
       "com.example.job.socket < sockets.target",
       {"ListenStream=10.0.0.1:7"}},
      {"a socket in the file system, and an array of two",
       {{"Sockets", dict({{"L", array({dict({{"SockPathName", text("/run/a%.sock")},
                                             {"SockPathMode", integer(0660)}}),
                                       dict({{"SockServiceName", integer(9)},
                                             {"SockType", text("seqpacket")}})})}})}},
       "com.example.job.socket < sockets.target",
       {"ListenStream=/run/a%%.sock", "SocketMode=0660", "ListenSequentialPacket=9"}},
      {"inetd, waiting: the listening socket on standard input",
       {{"Sockets", dict({{"L", port}})}, {"inetdCompatibility", dict({{"Wait", flag(true)}})}},
       "com.example.job.service",
       {"StandardInput=socket"}},
      {"inetd, not waiting: one process a connection",
       {{"Sockets", dict({{"L", port}})}, {"inetdCompatibility", dict({{"Wait", flag(false)}})}},
       "com.example.job.socket < sockets.target",
       {"Accept=yes"}},
      {"inetd's template",
       {{"Sockets", dict({{"L", port}})}, {"inetdCompatibility", dict({})}},
       "com.example.job@.service",
       {"StandardInput=socket"}},
      {"StartInterval",
       {{"StartInterval", integer(30)}},
       "com.example.job.timer < timers.target",
       {"OnActiveSec=30", "OnUnitActiveSec=30", "AccuracySec=1s"}},
      {"StartCalendarInterval, every field",
       {{"StartCalendarInterval", dict({{"Minute", integer(5)},
                                        {"Hour", integer(4)},
                                        {"Day", integer(3)},
                                        {"Month", integer(12)},
                                        {"Weekday", integer(1)}})}},
       "com.example.job.timer < timers.target",
       {"OnCalendar=Mon *-12-03 04:05:00"}},
      {"StartCalendarInterval, an array, fields left out and Sunday as 7",
       {{"StartCalendarInterval", array({dict({{"Minute", integer(30)}}),
                                         dict({{"Weekday", integer(7)}, {"Hour", integer(0)}})})}},
       "com.example.job.timer < timers.target",
       {"OnCalendar=*-*-* *:30:00", "OnCalendar=Sun *-*-* 00:*:00"}},
      {"WatchPaths",
       {{"WatchPaths", array({text("/etc/a"), text("/etc/b")})}},
       "com.example.job.path < paths.target",
       {"PathModified=/etc/a", "PathModified=/etc/b"}},
      {"QueueDirectories",
       {{"QueueDirectories", array({text("/var/spool/q")})}},
       "com.example.job.path < paths.target",
       {"DirectoryNotEmpty=/var/spool/q"}},
      {"limits of both kinds",
       {{"SoftResourceLimits", dict({{"NumberOfFiles", integer(512)}, {"Core", integer(0)}})},
        {"HardResourceLimits",
         dict({{"NumberOfFiles", integer(1024)}, {"Stack", integer(8388608)}})}},
       "com.example.job.service",
       {"LimitNOFILE=512:1024", "LimitCORE=0:infinity", "LimitSTACK=8388608"}},
      {"a soft limit above the hard one",
       {{"SoftResourceLimits", dict({{"CPU", integer(60)}})},
        {"HardResourceLimits", dict({{"CPU", integer(10)}})}},
       "com.example.job.service",
       {"LimitCPU=10:10"}},
      {"every limit's name",
       {{"HardResourceLimits", dict({{"Data", integer(1)},
                                     {"FileSize", integer(2)},
                                     {"MemoryLock", integer(3)},
                                     {"NumberOfProcesses", integer(4)},
                                     {"ResidentSetSize", integer(5)}})}},
       "com.example.job.service",
       {"LimitDATA=1", "LimitFSIZE=2", "LimitMEMLOCK=3", "LimitNPROC=4", "LimitRSS=5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobReading reading;
    const auto units = unitsOf(job(c.keys), reading);
    ASSERT_TRUE(reading.job) << reading.refusal;
    const auto unit =
        std::find_if(units.begin(), units.end(), [&](const auto& u) { return u.first == c.unit; });
    ASSERT_NE(unit, units.end()) << c.unit;
    for (const std::string& line : c.lines) EXPECT_TRUE(has(unit->second, line)) << line;
    EXPECT_TRUE(reading.warnings.empty()) << reading.warnings.front();
  }
}

TEST(TriggerKeys, AJobHasTheUnitsItsKeysAskForAndNoOthers) {
  JobReading reading;
  std::vector<std::string> names;
  for (const auto& u : unitsOf(job({}), reading)) names.push_back(u.first);
  EXPECT_EQ(names, std::vector<std::string>{"com.example.job.service"});
  names.clear();
  const PlistDictionary all = {{"Sockets", dict({{"L", dict({{"SockServiceName", integer(1)}})}})},
                               {"inetdCompatibility", dict({{"Wait", flag(false)}})},
                               {"StartInterval", integer(5)},
                               {"WatchPaths", array({text("/a")})},
                               {"RunAtLoad", flag(true)}};
  for (const auto& u : unitsOf(job(all), reading)) names.push_back(u.first);
  // A template is never started at load: only a connection starts an instance.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "com.example.job@.service", "com.example.job.socket < sockets.target",
                "com.example.job.timer < timers.target", "com.example.job.path < paths.target"}));
}

TEST(TriggerKeys, ValuesNoUnitCanHoldRefuseTheList) {
  struct Case {
    const char* name;
    PlistDictionary keys;
    std::string named;
  };
  const auto socket = [](PlistDictionary d) { return dict({{"L", dict(std::move(d))}}); };
  const Case cases[] = {
      {"a service's name", {{"Sockets", socket({{"SockServiceName", text("ssh")}})}}, "Sockets"},
      {"port 0", {{"Sockets", socket({{"SockServiceName", integer(0)}})}}, "Sockets"},
      {"a port too large", {{"Sockets", socket({{"SockServiceName", integer(65536)}})}}, "Sockets"},
      {"a host name",
       {{"Sockets",
         socket({{"SockServiceName", integer(1)}, {"SockNodeName", text("example.org")}})}},
       "Sockets"},
      {"an IPv6 address as IPv4",
       {{"Sockets", socket({{"SockServiceName", integer(1)},
                            {"SockNodeName", text("::1")},
                            {"SockFamily", text("IPv4")}})}},
       "Sockets"},
      {"no address", {{"Sockets", socket({{"SockType", text("stream")}})}}, "Sockets"},
      {"an unknown type",
       {{"Sockets", socket({{"SockServiceName", integer(1)}, {"SockType", text("raw")}})}},
       "Sockets"},
      {"a relative socket path",
       {{"Sockets", socket({{"SockPathName", text("a.sock")}})}},
       "Sockets"},
      {"a line end in a path",
       {{"Sockets", socket({{"SockPathName", text("/a\nListenStream=1")}})}},
       "Sockets"},
      {"a socket that is no dictionary", {{"Sockets", dict({{"L", text("x")}})}}, "Sockets"},
      {"inetd without sockets",
       {{"inetdCompatibility", dict({{"Wait", flag(true)}})}},
       "inetdCompatibility"},
      {"a Wait that is no boolean",
       {{"inetdCompatibility", dict({{"Wait", integer(1)}})}},
       "inetdCompatibility"},
      {"an interval of 0", {{"StartInterval", integer(0)}}, "StartInterval"},
      {"a minute of 60",
       {{"StartCalendarInterval", dict({{"Minute", integer(60)}})}},
       "StartCalendarInterval"},
      {"day 0", {{"StartCalendarInterval", dict({{"Day", integer(0)}})}}, "StartCalendarInterval"},
      {"an unknown field",
       {{"StartCalendarInterval", dict({{"Second", integer(1)}})}},
       "StartCalendarInterval"},
      {"a relative watched path", {{"WatchPaths", array({text("a")})}}, "WatchPaths"},
      {"a queue that is no string",
       {{"QueueDirectories", array({integer(1)})}},
       "QueueDirectories"},
      {"a negative limit",
       {{"SoftResourceLimits", dict({{"Core", integer(-1)}})}},
       "SoftResourceLimits"},
      {"a limit that is no integer",
       {{"HardResourceLimits", dict({{"Core", text("1")}})}},
       "HardResourceLimits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JobReading r = readJob(job(c.keys));
    EXPECT_FALSE(r.job);
    EXPECT_NE(r.refusal.find("\"" + c.named + "\""), std::string::npos) << r.refusal;
  }
}

// What has no faithful meaning here is left out with one line each, and the rest still loads.
TEST(TriggerKeys, PartsWithoutAMeaningHereAreIgnoredWithALineEach) {
  const JobReading r = readJob(
      job({{"Sockets",
            dict({{"L", dict({{"SockServiceName", integer(1)}, {"Bonjour", flag(true)}})},
                  {"Out", dict({{"SockServiceName", integer(2)}, {"SockPassive", flag(false)}})}})},
           {"inetdCompatibility", dict({{"Wait", flag(true)}, {"Other", flag(true)}})},
           {"SoftResourceLimits", dict({{"Swap", integer(1)}})},
           {"MachServices", dict({})}}));
  ASSERT_TRUE(r.job) << r.refusal;
  ASSERT_EQ(r.warnings.size(), 5U);
  for (const char* named :
       {"\"Bonjour\"", "\"Out\"", "\"Other\"", "\"Swap\"", "\"MachServices\""}) {
    EXPECT_TRUE(std::any_of(r.warnings.begin(), r.warnings.end(), [&](const std::string& w) {
      return w.find(named) != std::string::npos;
    })) << named;
  }
  EXPECT_EQ(r.job->sockets.size(), 1U) << "the socket that connects is left out";
}

}  // namespace
}  // namespace launchctl
