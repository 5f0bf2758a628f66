#include "bench_root.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell_quote.h"
#include "test_files.h"

namespace bench {
namespace {

// Long enough for the slowest figure (removals on a virtual disk), short of a hung run.
constexpr std::chrono::hours kRunTimeout{1};

// A program the build made; none is empty.
std::string programBytes(const std::string& path) {
  std::string bytes = testing_support::readFile(path);
  if (bytes.empty()) throw std::runtime_error("cannot read " + path);
  return bytes;
}

void addJob(std::vector<std::string>& argv, const char* option, const Job& job) {
  if (job.empty()) return;
  argv.emplace_back(option);
  argv.insert(argv.end(), job.begin(), job.end());
  argv.emplace_back("--");
}

std::string commandLine(const Pairing& p) {
  std::vector<std::string> argv = {
      "/opt/bench/quon-bench-run", "--uid",    std::to_string(e2e::kUser) + ":0", "--runs",
      std::to_string(p.runs),      "--warmup", std::to_string(p.warmup)};
  if (p.oneCpu) argv.emplace_back("--one-cpu");
  addJob(argv, "--prep", p.prep);
  addJob(argv, "--prep-a", p.prepA);
  addJob(argv, "--prep-b", p.prepB);
  addJob(argv, "--check-a", p.checkA);
  addJob(argv, "--a", p.a);
  addJob(argv, "--b", p.b);
  std::string line;
  for (const std::string& word : argv) line += testing_support::shellQuote(word) + " ";
  return line;
}

Side side(const nlohmann::json& j) {
  return {j.at("ms").get<double>(), j.at("cpu_ms").get<double>(), j.at("rss_kib").get<long>(),
          j.at("failed").get<int>()};
}

std::runtime_error failure(const std::string& what, const e2e::RunResult& r) {
  return std::runtime_error(what + " (status " + std::to_string(r.status) +
                            (r.timedOut ? ", timed out" : "") + ")\n" + r.err + r.log);
}

}  // namespace

BenchRoot::BenchRoot(e2e::Sandbox::Options options) : box_(std::move(options)) {
  for (const auto& [from, inside] : {std::pair{QUON_BENCH_RUN, "/opt/bench/quon-bench-run"},
                                     {QUON_BENCH_EMPTY, kEmpty},
                                     {QUON_BENCH_EMPTY_LIBS, kEmptyLibs},
                                     {QUON_BENCH_PREPARE, kPrepare},
                                     {QUON_BENCH_DURABLE_FLOOR, kDurableFloor},
                                     {QUON_BENCH_ENROLMENT_TOOL, e2e::kEnrolmentTool},
                                     {QUON_BENCH_IN_CGROUP, kInCgroup}}) {
    box_.write(inside, programBytes(from), 0755);
  }
  const char* ras = "ras/com.apple.RemoteAccessServers.vpnd5-template.plist";
  const char* daemon = "launchd/com.openssh.sshd.plist";
  box_.copyFixture(ras, kRasFixture);
  box_.copyFixture(daemon, kDaemonFixture);
  box_.copyFixture("systemversion/10.7.2.plist",
                   "/System/Library/CoreServices/SystemVersion.plist");
  box_.copyFixture(ras,
                   "/Library/Preferences/SystemConfiguration/com.apple.RemoteAccessServers.plist");
  box_.copyFixture(daemon, "/Library/LaunchDaemons/com.brindlex.ppp.l2tp.plist");
  box_.copyFixture(daemon, "/Library/LaunchDaemons/com.brindlex.ppp.pptp.plist");
  box_.copyFixture(ras, "/etc/ppp/users.plist", 0600);
}

Measurement BenchRoot::pair(const Pairing& pairing, e2e::RunOptions options) {
  options.timeout = kRunTimeout;
  const e2e::RunResult r = box_.shell(commandLine(pairing), std::nullopt, options);
  if (r.status != 0 || r.timedOut) throw failure("quon-bench-run failed", r);
  const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  if (!j.is_object() || !j.contains("a") || !j.contains("b")) {
    throw failure("quon-bench-run printed no measurement: " + r.out, r);
  }
  return {j.at("runs").get<int>(), j.at("ratio").get<double>(), j.at("cpu_ratio").get<double>(),
          side(j.at("a")), side(j.at("b"))};
}

void BenchRoot::shell(const std::string& script) {
  e2e::RunOptions options;
  options.timeout = kRunTimeout;
  const e2e::RunResult r = box_.shell(script, std::nullopt, options);
  if (r.status != 0 || r.timedOut) throw failure("in the sandbox: " + script, r);
}

}  // namespace bench
