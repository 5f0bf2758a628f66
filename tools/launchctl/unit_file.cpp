#include "unit_file.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace launchctl {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";
// launchd's defaults where a list says nothing: 20 s from SIGTERM to SIGKILL, 10 s between
// two starts of a job.
constexpr unsigned kDefaultExitTimeOut = 20;
constexpr unsigned kDefaultThrottleInterval = 10;

// A value the key table has checked to be one line: only "%" still means something.
std::string escaped(std::string_view value) {
  std::string out;
  for (const char c : value) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

void setting(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append("=").append(value).append("\n");
}

void optionalSetting(std::string& out, std::string_view name,
                     const std::optional<std::string>& value, std::string_view prefix = "") {
  if (value) setting(out, name, std::string(prefix) + escaped(*value));
}

std::string number(unsigned long long n) { return std::to_string(n); }

std::string octal(unsigned mode) {
  char text[8];
  (void)std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

std::string seconds(std::uint32_t s) { return s == 0 ? "infinity" : number(s); }

// ":" takes the arguments as they are (no "$" expansion); "@" gives the program its own argv[0].
std::string execStart(const Job& job) {
  std::string line = ":@" + quotedArgument(programOf(job));
  if (job.arguments.empty()) {
    line += " " + quotedArgument(programOf(job));
  }
  for (const std::string& a : job.arguments) line += " " + quotedArgument(a);
  return line;
}

std::string_view restartSetting(Restart r) {
  switch (r) {
    case Restart::always:
      return "always";
    case Restart::afterSuccess:
      return "on-success";
    case Restart::afterFailure:
      return "on-failure";
    case Restart::never:
      break;
  }
  return "no";
}

// Text that is shown, not read (the list's path, the description): control bytes and the
// backslash, which would join the next line, as \xNN.
std::string shown(std::string_view path) {
  std::string out;
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '\\') {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// A limit the list gives only one side of: without a hard limit the soft one is raised alone;
// without a soft one, systemd's single value sets both. A soft limit above the hard one is
// lowered to it, as setrlimit(2) would refuse it.
std::string limitValue(const Limit& l) {
  const auto text = [](std::uint64_t n) { return std::to_string(n); };
  if (!l.hard) return text(*l.soft) + ":infinity";
  if (!l.soft) return text(*l.hard);
  return text(std::min(*l.soft, *l.hard)) + ":" + text(*l.hard);
}

void unitSection(std::string& out, const Job& job) {
  out += "[Unit]\n";
  setting(out, "Description", descriptionOf(job));
  // A job kept alive is started again however often it ends, as launchd does.
  if (restartOf(job) != Restart::never) setting(out, "StartLimitIntervalSec", "0");
}

void serviceSection(std::string& out, const Job& job) {
  out += "\n[Service]\nType=simple\n";
  setting(out, "ExecStart", execStart(job));
  optionalSetting(out, "User", job.userName);
  optionalSetting(out, "Group", job.groupName);
  optionalSetting(out, "WorkingDirectory", job.workingDirectory);
  optionalSetting(out, "RootDirectory", job.rootDirectory);
  for (const auto& [name, value] : job.environment) {
    std::string assignment = name;
    assignment.append("=").append(value);
    setting(out, "Environment", quotedArgument(assignment));
  }
  if (job.umask) setting(out, "UMask", octal(*job.umask));
  // An inetd-style job reads and writes the connection, or the listening socket with Wait.
  if (job.inetdWait) {
    setting(out, "StandardInput", "socket");
  } else {
    setting(out, "StandardInput",
            job.standardInPath ? "file:" + escaped(*job.standardInPath) : "null");
  }
  optionalSetting(out, "StandardOutput", job.standardOutPath, "append:");
  optionalSetting(out, "StandardError", job.standardErrorPath, "append:");
  setting(out, "Restart", restartSetting(restartOf(job)));
  setting(out, "RestartSec", number(job.throttleInterval.value_or(kDefaultThrottleInterval)));
  setting(out, "TimeoutStopSec", seconds(job.exitTimeOut.value_or(kDefaultExitTimeOut)));
  if (job.nice) setting(out, "Nice", std::to_string(*job.nice));
  if (job.lowPriorityIO) setting(out, "IOSchedulingClass", "idle");
  // launchd ends what the job left behind; with AbandonProcessGroup it is left running.
  if (job.abandonProcessGroup) setting(out, "KillMode", "process");
  for (const Limit& l : job.limits) setting(out, l.setting, limitValue(l));
}

}  // namespace

std::string quotedArgument(std::string_view argument) {
  std::string out = "\"";
  for (const char c : argument) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string unitFileHead(std::string_view listPath) {
  return std::string(kUnitFileMark) + shown(listPath) + "\n";
}

std::string escapedValue(std::string_view value) { return escaped(value); }

std::string descriptionOf(const Job& job) { return escaped(shown(job.label)); }

std::string unitFileText(const Job& job, std::string_view listPath) {
  std::string out = unitFileHead(listPath);
  unitSection(out, job);
  serviceSection(out, job);
  return out;
}

bool isLoadersUnitFile(std::string_view text) { return text.starts_with(kUnitFileMark); }

}  // namespace launchctl
