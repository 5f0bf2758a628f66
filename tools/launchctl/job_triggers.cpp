#include "job_triggers.h"

#include <array>
#include <limits>

#include "job_values.h"
#include "text.h"

namespace launchctl {
namespace {

using host::PlistArray;
using host::PlistDictionary;
using host::PlistValue;

const std::string* asString(const PlistValue& v) { return std::get_if<std::string>(&v.value); }
const bool* asBool(const PlistValue& v) { return std::get_if<bool>(&v.value); }

std::string ignoring(std::string_view what, std::string_view name) {
  return "ignoring " + std::string(what) + " " + tools::inQuotes(name) +
         ", which this loader does not carry out";
}

// A socket's settings as launchd reads them, before they become a Listen…= line.
struct SocketKeys {
  std::string type = "stream";
  bool passive = true;
  std::optional<std::string> node;
  std::optional<std::string> service;
  std::optional<std::string> family;
  std::optional<std::string> path;
  std::optional<unsigned> mode;
};

KeyProblem readPort(const PlistValue& v, SocketKeys& keys) {
  std::string port;
  if (const std::optional<std::int64_t> i = asInteger(v)) {
    port = std::to_string(*i);
  } else if (const std::string* s = asString(v)) {
    port = *s;
  } else {
    return "\"SockServiceName\" is neither a string nor an integer";
  }
  // systemd takes port numbers only: a service's name is not looked up.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoul(port) == 0 || std::stoul(port) > 65535) {
    return "\"SockServiceName\" " + tools::inQuotes(port) + " is not a port number of 1 to 65535";
  }
  keys.service = port;
  return std::nullopt;
}

KeyProblem readChoice(const PlistValue& v, std::string_view key,
                      std::initializer_list<std::string_view> choices, std::string& out) {
  const std::string* s = asString(v);
  for (const std::string_view c : choices) {
    if (s != nullptr && *s == c) {
      out = *s;
      return std::nullopt;
    }
  }
  return tools::inQuotes(key) + " is not one of the values launchd knows";
}

KeyProblem readSocketKey(const std::string& name, const PlistValue& v, SocketKeys& keys,
                         std::vector<std::string>& warnings) {
  if (name == "SockType") return readChoice(v, name, {"stream", "dgram", "seqpacket"}, keys.type);
  if (name == "SockFamily") {
    std::string family;
    KeyProblem p = readChoice(v, name, {"IPv4", "IPv6", "IPv4v6", "Unix"}, family);
    keys.family = family;
    return p;
  }
  if (name == "SockProtocol") {
    std::string protocol;  // implied by SockType
    return readChoice(v, name, {"TCP", "UDP"}, protocol);
  }
  if (name == "SockPassive") {
    const bool* b = asBool(v);
    if (b == nullptr) return "\"SockPassive\" is not a boolean";
    keys.passive = *b;
    return std::nullopt;
  }
  if (name == "SockServiceName") return readPort(v, keys);
  if (name == "SockNodeName" || name == "SockPathName") {
    const std::string* s = asString(v);
    if (s == nullptr) return tools::inQuotes(name) + " is not a string";
    const KeyProblem p = name == "SockPathName" ? pathProblem(*s) : lineProblem(*s);
    if (p) return tools::inQuotes(name) + " " + *p;
    (name == "SockPathName" ? keys.path : keys.node) = *s;
    return std::nullopt;
  }
  if (name == "SockPathMode") {
    const std::optional<std::int64_t> i = asInteger(v);
    if (!i || *i < 0 || *i > 07777) return "\"SockPathMode\" is not a mode of 0 to 07777";
    keys.mode = unsigned(*i);
    return std::nullopt;
  }
  warnings.push_back(ignoring("the socket key", name));
  return std::nullopt;
}

bool isNumericAddress(std::string_view node, std::string_view chars) {
  return !node.empty() && node.find_first_not_of(chars) == std::string_view::npos;
}

// The addresses of an Internet socket, as systemd writes them.
KeyProblem internetAddresses(const SocketKeys& keys, std::vector<std::string>& out) {
  if (!keys.service) return "has neither \"SockServiceName\" nor \"SockPathName\"";
  const std::string& port = *keys.service;
  const std::string family = keys.family.value_or("IPv4v6");
  if (family == "Unix") return "is of the family Unix but has no \"SockPathName\"";
  const bool v4 = family != "IPv6";
  const bool v6 = family != "IPv4";
  if (!keys.node) {
    out.push_back(family == "IPv4" ? "0.0.0.0:" + port : family == "IPv6" ? "[::]:" + port : port);
  } else if (*keys.node == "localhost") {
    if (v4) out.push_back("127.0.0.1:" + port);
    if (v6) out.push_back("[::1]:" + port);
  } else if (v4 && isNumericAddress(*keys.node, "0123456789.")) {
    out.push_back(*keys.node + ":" + port);
  } else if (v6 && isNumericAddress(*keys.node, "0123456789abcdefABCDEF:.")) {
    out.push_back("[" + *keys.node + "]:" + port);
  } else {
    // systemd binds to addresses, never to names it would have to look up.
    return "has the \"SockNodeName\" " + tools::inQuotes(*keys.node) +
           ", which is neither localhost nor a numeric address of its family";
  }
  return std::nullopt;
}

std::string listenSetting(const std::string& type) {
  if (type == "dgram") return "ListenDatagram";
  if (type == "seqpacket") return "ListenSequentialPacket";
  return "ListenStream";
}

KeyProblem readSocket(const std::string& name, const PlistValue& v, Job& job,
                      std::vector<std::string>& warnings) {
  const auto* dict = std::get_if<PlistDictionary>(&v.value);
  if (dict == nullptr) return "holds a socket " + tools::inQuotes(name) + " that is no dictionary";
  SocketKeys keys;
  for (const auto& [key, value] : *dict) {
    if (KeyProblem p = readSocketKey(key, value, keys, warnings)) {
      return "holds a socket " + tools::inQuotes(name) + " whose " + *p;
    }
  }
  if (!keys.passive) {
    warnings.push_back(ignoring("the socket", name) + " (a socket that connects)");
    return std::nullopt;
  }
  std::vector<std::string> addresses;
  if (keys.path) {
    addresses.push_back(*keys.path);
  } else if (KeyProblem p = internetAddresses(keys, addresses)) {
    return "holds a socket " + tools::inQuotes(name) + " that " + *p;
  }
  for (std::string& a : addresses) {
    job.sockets.push_back(
        {listenSetting(keys.type), std::move(a), keys.mode, keys.family == "IPv6" && !keys.node});
  }
  return std::nullopt;
}

struct CalendarField {
  std::string_view key;
  std::int64_t low;
  std::int64_t high;
};
constexpr std::array<CalendarField, 5> kCalendarFields{
    {{"Minute", 0, 59}, {"Hour", 0, 23}, {"Day", 1, 31}, {"Weekday", 0, 7}, {"Month", 1, 12}}};

std::string twoDigits(std::optional<std::int64_t> n) {
  if (!n) return "*";
  return (*n < 10 ? "0" : "") + std::to_string(*n);
}

// One dictionary of StartCalendarInterval as an OnCalendar= expression: a field it leaves out
// matches every value, as in launchd.
KeyProblem readCalendarEntry(const PlistValue& v, Job& job) {
  const auto* dict = std::get_if<PlistDictionary>(&v.value);
  if (dict == nullptr) return "holds a value that is no dictionary";
  std::array<std::optional<std::int64_t>, kCalendarFields.size()> at;
  for (const auto& [key, value] : *dict) {
    std::size_t f = 0;
    while (f < kCalendarFields.size() && kCalendarFields[f].key != key) ++f;
    if (f == kCalendarFields.size())
      return "holds the field " + tools::inQuotes(key) + ", which launchd does not know";
    const std::optional<std::int64_t> i = asInteger(value);
    if (!i || *i < kCalendarFields[f].low || *i > kCalendarFields[f].high) {
      return "holds a " + tools::inQuotes(key) + " that is not an integer of " +
             std::to_string(kCalendarFields[f].low) + " to " +
             std::to_string(kCalendarFields[f].high);
    }
    at[f] = *i;
  }
  constexpr std::array<std::string_view, 8> kDays{"Sun", "Mon", "Tue", "Wed",
                                                  "Thu", "Fri", "Sat", "Sun"};
  std::string when = at[3] ? std::string(kDays[std::size_t(*at[3])]) + " " : "";
  when += "*-" + twoDigits(at[4]) + "-" + twoDigits(at[2]) + " " + twoDigits(at[1]) + ":" +
          twoDigits(at[0]) + ":00";
  job.calendar.push_back(when);
  return std::nullopt;
}

struct LimitName {
  std::string_view key;
  std::string_view setting;
};
constexpr std::array<LimitName, 9> kLimitNames{{{"Core", "LimitCORE"},
                                                {"CPU", "LimitCPU"},
                                                {"Data", "LimitDATA"},
                                                {"FileSize", "LimitFSIZE"},
                                                {"MemoryLock", "LimitMEMLOCK"},
                                                {"NumberOfFiles", "LimitNOFILE"},
                                                {"NumberOfProcesses", "LimitNPROC"},
                                                {"ResidentSetSize", "LimitRSS"},
                                                {"Stack", "LimitSTACK"}}};

Limit& limitOf(Job& job, std::string_view setting) {
  for (Limit& l : job.limits) {
    if (l.setting == setting) return l;
  }
  return job.limits.emplace_back(Limit{std::string(setting), std::nullopt, std::nullopt});
}

}  // namespace

KeyProblem readSockets(const PlistValue& v, Job& job, std::vector<std::string>& warnings) {
  const auto* dict = std::get_if<PlistDictionary>(&v.value);
  if (dict == nullptr) return "is not a dictionary";
  for (const auto& [name, value] : *dict) {
    job.socketNames.push_back(name);
    if (const auto* many = std::get_if<PlistArray>(&value.value)) {
      for (const PlistValue& one : *many) {
        if (KeyProblem p = readSocket(name, one, job, warnings)) return p;
      }
    } else if (KeyProblem p = readSocket(name, value, job, warnings)) {
      return p;
    }
  }
  return std::nullopt;
}

KeyProblem readInetd(const PlistValue& v, Job& job, std::vector<std::string>& warnings) {
  const auto* dict = std::get_if<PlistDictionary>(&v.value);
  if (dict == nullptr) return "is not a dictionary";
  job.inetdWait = false;
  for (const auto& [name, value] : *dict) {
    if (name != "Wait") {
      warnings.push_back(ignoring("inetdCompatibility's key", name));
      continue;
    }
    const bool* b = asBool(value);
    if (b == nullptr) return "holds a \"Wait\" that is not a boolean";
    job.inetdWait = *b;
  }
  return std::nullopt;
}

KeyProblem readStartInterval(const PlistValue& v, Job& job) {
  const std::optional<std::int64_t> i = asInteger(v);
  if (!i) return "is not an integer";
  if (*i <= 0) return "is not a positive number of seconds";
  job.startInterval =
      std::uint32_t(std::min<std::int64_t>(*i, std::numeric_limits<std::uint32_t>::max()));
  return std::nullopt;
}

KeyProblem readCalendar(const PlistValue& v, Job& job) {
  if (const auto* many = std::get_if<PlistArray>(&v.value)) {
    for (const PlistValue& one : *many) {
      if (KeyProblem p = readCalendarEntry(one, job)) return p;
    }
    return std::nullopt;
  }
  if (std::get_if<PlistDictionary>(&v.value) == nullptr) {
    return "is neither a dictionary nor an array";
  }
  return readCalendarEntry(v, job);
}

KeyProblem readPaths(const PlistValue& v, std::vector<std::string>& out) {
  const auto* array = std::get_if<PlistArray>(&v.value);
  if (array == nullptr) return "is not an array";
  for (const PlistValue& item : *array) {
    const std::string* s = asString(item);
    if (s == nullptr) return "holds a value that is not a string";
    if (KeyProblem p = pathProblem(*s)) return "holds a path that " + *p;
    out.push_back(*s);
  }
  return std::nullopt;
}

KeyProblem readLimits(const PlistValue& v, Job& job, LimitKind kind,
                      std::vector<std::string>& warnings) {
  const auto* dict = std::get_if<PlistDictionary>(&v.value);
  if (dict == nullptr) return "is not a dictionary";
  for (const auto& [name, value] : *dict) {
    const LimitName* known = nullptr;
    for (const LimitName& l : kLimitNames) {
      if (l.key == name) known = &l;
    }
    if (known == nullptr) {
      warnings.push_back(ignoring("the resource limit", name));
      continue;
    }
    const std::optional<std::int64_t> i = asInteger(value);
    if (!i || *i < 0)
      return "holds a " + tools::inQuotes(name) + " that is not a count of 0 or more";
    Limit& limit = limitOf(job, known->setting);
    (kind == LimitKind::soft ? limit.soft : limit.hard) = std::uint64_t(*i);
  }
  return std::nullopt;
}

}  // namespace launchctl
