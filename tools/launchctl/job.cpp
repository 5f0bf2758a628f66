#include "job.h"

#include <algorithm>
#include <array>
#include <limits>

#include "host/base/utf8.h"
#include "job_triggers.h"
#include "job_values.h"
#include "text.h"
#include "unit_name.h"

namespace launchctl {
namespace {

using host::PlistArray;
using host::PlistDictionary;
using host::PlistValue;

// What is wrong with a value, when something is.
using Problem = std::optional<std::string>;

const std::string* asString(const PlistValue& v) { return std::get_if<std::string>(&v.value); }
const bool* asBool(const PlistValue& v) { return std::get_if<bool>(&v.value); }

// An argument is quoted in the unit file: any text but a NUL byte.
Problem argumentProblem(std::string_view s) {
  if (!host::isUtf8(s)) return "is not UTF-8 text";
  if (s.find('\0') != std::string_view::npos) return "holds a NUL byte";
  return std::nullopt;
}

// A variable name as systemd takes it.
bool isVariableName(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

struct Reader {
  Job& job;
  std::vector<std::string>& warnings;
};

using Apply = Problem (*)(const PlistValue&, Reader&);

Problem readText(const PlistValue& v, std::optional<std::string>& out,
                 Problem (*check)(std::string_view)) {
  const std::string* s = asString(v);
  if (s == nullptr) return "is not a string";
  if (Problem p = check(*s)) return p;
  out = *s;
  return std::nullopt;
}

Problem readFlag(const PlistValue& v, bool& out) {
  const bool* b = asBool(v);
  if (b == nullptr) return "is not a boolean";
  out = *b;
  return std::nullopt;
}

Problem readFlag(const PlistValue& v, std::optional<bool>& out) {
  bool b = false;
  if (Problem p = readFlag(v, b)) return p;
  out = b;
  return std::nullopt;
}

Problem readSeconds(const PlistValue& v, std::optional<std::uint32_t>& out) {
  const std::optional<std::int64_t> i = asInteger(v);
  if (!i) return "is not an integer";
  if (*i < 0) return "is negative";
  out = std::uint32_t(std::min<std::int64_t>(*i, std::numeric_limits<std::uint32_t>::max()));
  return std::nullopt;
}

Problem readLabel(const PlistValue& v, Reader& r) {
  const std::string* s = asString(v);
  if (s == nullptr) return "is not a string";
  if (!host::isUtf8(*s)) return "is not UTF-8 text";
  const std::optional<std::string> unit = unitNameFor(*s);
  if (!unit) return "names no unit (empty, a control character, or too long)";
  r.job.label = *s;
  r.job.unitName = *unit;
  return std::nullopt;
}

Problem readProgram(const PlistValue& v, Reader& r) {
  return readText(v, r.job.program, pathProblem);
}

Problem readArguments(const PlistValue& v, Reader& r) {
  const auto* array = std::get_if<PlistArray>(&v.value);
  if (array == nullptr) return "is not an array";
  std::vector<std::string> arguments;
  for (const PlistValue& item : *array) {
    const std::string* s = asString(item);
    if (s == nullptr) return "holds a value that is not a string";
    if (Problem p = argumentProblem(*s)) return "holds a string that " + *p;
    arguments.push_back(*s);
  }
  r.job.arguments = std::move(arguments);
  return std::nullopt;
}

Problem readEnvironment(const PlistValue& v, Reader& r) {
  const auto* dict = std::get_if<PlistDictionary>(&v.value);
  if (dict == nullptr) return "is not a dictionary";
  for (const auto& [name, value] : *dict) {
    if (!isVariableName(name))
      return "holds the name " + tools::inQuotes(name) + ", which is not a variable's";
    const std::string* s = asString(value);
    if (s == nullptr) return "holds a value that is not a string";
    if (Problem p = argumentProblem(*s)) return "holds a value that " + *p;
    r.job.environment.emplace_back(name, *s);
  }
  return std::nullopt;
}

Problem readUmask(const PlistValue& v, Reader& r) {
  const std::optional<std::int64_t> i = asInteger(v);
  if (!i) return "is not an integer";
  if (*i < 0 || *i > 0777) return "is not a mask of 0 to 0777";
  r.job.umask = unsigned(*i);
  return std::nullopt;
}

Problem readKeepAlive(const PlistValue& v, Reader& r) {
  if (const bool* b = asBool(v)) {
    r.job.keepAlive = *b ? Restart::always : Restart::never;
    return std::nullopt;
  }
  const auto* dict = std::get_if<PlistDictionary>(&v.value);
  if (dict == nullptr) return "is neither a boolean nor a dictionary";
  r.job.keepAlive = Restart::never;
  for (const auto& [name, value] : *dict) {
    if (name != "SuccessfulExit") {
      r.warnings.push_back("ignoring KeepAlive's condition " + tools::inQuotes(name) +
                           ", which this loader does not carry out");
      continue;
    }
    bool success = false;
    if (Problem p = readFlag(value, success)) return "holds a \"SuccessfulExit\" that " + *p;
    r.job.keepAlive = success ? Restart::afterSuccess : Restart::afterFailure;
  }
  return std::nullopt;
}

Problem readNice(const PlistValue& v, Reader& r) {
  const std::optional<std::int64_t> i = asInteger(v);
  if (!i) return "is not an integer";
  r.job.nice = int(std::clamp<std::int64_t>(*i, -20, 19));  // as setpriority(2) clamps it
  return std::nullopt;
}

struct Key {
  std::string_view name;
  Apply apply;
};

// clang-format off
const std::array<Key, 30> kKeys{{
    {"Label", readLabel},
    {"Program", readProgram},
    {"ProgramArguments", readArguments},
    {"UserName", [](const PlistValue& v, Reader& r) { return readText(v, r.job.userName, lineProblem); }},
    {"GroupName", [](const PlistValue& v, Reader& r) { return readText(v, r.job.groupName, lineProblem); }},
    {"InitGroups", [](const PlistValue& v, Reader& r) { return readFlag(v, r.job.initGroups); }},
    {"WorkingDirectory", [](const PlistValue& v, Reader& r) { return readText(v, r.job.workingDirectory, pathProblem); }},
    {"RootDirectory", [](const PlistValue& v, Reader& r) { return readText(v, r.job.rootDirectory, pathProblem); }},
    {"EnvironmentVariables", readEnvironment},
    {"Umask", readUmask},
    {"StandardInPath", [](const PlistValue& v, Reader& r) { return readText(v, r.job.standardInPath, pathProblem); }},
    {"StandardOutPath", [](const PlistValue& v, Reader& r) { return readText(v, r.job.standardOutPath, pathProblem); }},
    {"StandardErrorPath", [](const PlistValue& v, Reader& r) { return readText(v, r.job.standardErrorPath, pathProblem); }},
    {"KeepAlive", readKeepAlive},
    {"OnDemand", [](const PlistValue& v, Reader& r) { return readFlag(v, r.job.onDemand); }},
    {"RunAtLoad", [](const PlistValue& v, Reader& r) { return readFlag(v, r.job.runAtLoad); }},
    {"ExitTimeOut", [](const PlistValue& v, Reader& r) { return readSeconds(v, r.job.exitTimeOut); }},
    {"ThrottleInterval", [](const PlistValue& v, Reader& r) { return readSeconds(v, r.job.throttleInterval); }},
    {"Nice", readNice},
    {"LowPriorityIO", [](const PlistValue& v, Reader& r) { return readFlag(v, r.job.lowPriorityIO); }},
    {"AbandonProcessGroup", [](const PlistValue& v, Reader& r) { return readFlag(v, r.job.abandonProcessGroup); }},
    {"Disabled", [](const PlistValue& v, Reader& r) { return readFlag(v, r.job.disabled); }},
    {"Sockets", [](const PlistValue& v, Reader& r) { return readSockets(v, r.job, r.warnings); }},
    {"inetdCompatibility", [](const PlistValue& v, Reader& r) { return readInetd(v, r.job, r.warnings); }},
    {"StartInterval", [](const PlistValue& v, Reader& r) { return readStartInterval(v, r.job); }},
    {"StartCalendarInterval", [](const PlistValue& v, Reader& r) { return readCalendar(v, r.job); }},
    {"WatchPaths", [](const PlistValue& v, Reader& r) { return readPaths(v, r.job.watchPaths); }},
    {"QueueDirectories", [](const PlistValue& v, Reader& r) { return readPaths(v, r.job.queueDirectories); }},
    {"SoftResourceLimits", [](const PlistValue& v, Reader& r) { return readLimits(v, r.job, LimitKind::soft, r.warnings); }},
    {"HardResourceLimits", [](const PlistValue& v, Reader& r) { return readLimits(v, r.job, LimitKind::hard, r.warnings); }},
}};
// clang-format on

const Key* keyNamed(std::string_view name) {
  for (const Key& k : kKeys) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// A program named without a folder is looked up as execvp(3) would, by systemd; a name that
// begins with one of systemd's command prefixes would be read as one.
Problem programProblem(std::string_view program) {
  if (program.starts_with('/')) return lineProblem(program);
  if (program.empty() || program.find('/') != std::string_view::npos ||
      std::string_view("-@:+!").find(program[0]) != std::string_view::npos || program == "." ||
      program == "..") {
    return "is neither an absolute path nor a program's name";
  }
  return lineProblem(program);
}

std::string quotedKey(std::string_view key) { return tools::inQuotes(key); }

// What the list as a whole lacks, once every key is read.
std::optional<std::string> wholeJobProblem(const Job& job) {
  if (job.unitName.empty()) return "it has no \"Label\"";
  if (!job.program && job.arguments.empty()) {
    return "it has neither \"Program\" nor \"ProgramArguments\"";
  }
  if (job.inetdWait && job.sockets.empty()) {
    return "it has \"inetdCompatibility\" but no socket in \"Sockets\"";
  }
  if (!job.program) {
    if (Problem p = programProblem(job.arguments.front())) {
      return "the first of \"ProgramArguments\" " + *p;
    }
  }
  return std::nullopt;
}

}  // namespace

Restart restartOf(const Job& job) {
  if (job.keepAlive) return *job.keepAlive;
  if (job.onDemand) return *job.onDemand ? Restart::never : Restart::always;
  return Restart::never;
}

bool acceptsEach(const Job& job) { return job.inetdWait == false && !job.sockets.empty(); }

bool startsAtLoad(const Job& job) { return job.runAtLoad || restartOf(job) != Restart::never; }

const std::string& programOf(const Job& job) {
  return job.program ? *job.program : job.arguments.front();
}

JobReading readJob(const PlistDictionary& list) {
  JobReading reading;
  Job job;
  Reader reader{job, reading.warnings};
  for (const auto& [name, value] : list) {
    const Key* key = keyNamed(name);
    if (key == nullptr) {
      reading.warnings.push_back("ignoring the key " + quotedKey(name) +
                                 ", which this loader does not carry out");
      continue;
    }
    if (Problem p = key->apply(value, reader)) {
      reading.refusal = "the value of " + quotedKey(name) + " " + *p;
      return reading;
    }
  }
  if (std::optional<std::string> p = wholeJobProblem(job)) {
    reading.refusal = *p;
    return reading;
  }
  reading.job = std::move(job);
  return reading;
}

std::vector<std::string_view> tableKeys() {
  std::vector<std::string_view> keys;
  keys.reserve(kKeys.size());
  for (const Key& k : kKeys) keys.push_back(k.name);
  return keys;
}

}  // namespace launchctl
