#include "bench_root.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "steps_json.h"
#include "test_files.h"

namespace bench {
namespace {

// Long enough for the slowest figure (removals on a virtual disk), short of a hung run.
constexpr std::chrono::hours kRunTimeout{1};

// A program the build made; none is empty.
std::string programBytes(const std::string& path) {
  // An empty result counts as a failed read, so setup stops here with the path instead of
  // installing a zero-byte program.
  std::string bytes = testing_support::readFile(path);
  if (bytes.empty()) throw std::runtime_error("cannot read " + path);
  return bytes;
}

constexpr const char* kPairingFile = "/run/quon-test/pairing.json";

// The pairing as quon-bench-run reads it; the sides' steps run as the front-end starts the
// helper.
nlohmann::json pairingJson(const Pairing& p) {
  const auto asFrontEnd = [](Job side) {
    for (steps::Step& s : side) s.ids = e2e::kFrontEnd;
    return side;
  };
  return {{"runs", p.runs},
          {"warmup", p.warmup},
          {"one_cpu", p.oneCpu},
          {"prep", steps::toJson(p.prep)},
          {"prep_a", steps::toJson(p.prepA)},
          {"prep_b", steps::toJson(p.prepB)},
          {"check_a", steps::toJson(p.checkA)},
          {"a", steps::toJson(asFrontEnd(p.a))},
          {"b", steps::toJson(asFrontEnd(p.b))}};
}

// at() throws on a missing key, so an incomplete side is never read as zeros.
Side side(const nlohmann::json& j) {
  return {j.at("ms").get<double>(), j.at("cpu_ms").get<double>(), j.at("rss_kib").get<long>(),
          j.at("failed").get<int>()};
}

std::runtime_error failure(const std::string& what, const e2e::RunResult& r) {
  return std::runtime_error(what + " (status " + std::to_string(r.status) +
                            (r.timedOut ? ", timed out" : "") + ")\n" + r.err + r.log);
}

}  // namespace

Job job(std::vector<std::string> argv) { return {steps::program(std::move(argv))}; }

Job piped(std::vector<std::string> writer, std::vector<std::string> reader) {
  Job out = {steps::program(std::move(writer)), steps::program(std::move(reader))};
  out.front().intoNext = true;
  return out;
}

Job operator+(Job first, const Job& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

const char* unconfinedHelper() {
  const char* path = std::getenv("QUON_BENCH_UNCONFINED");
  return path != nullptr && *path != '\0' ? path : nullptr;
}

BenchRoot::BenchRoot(e2e::Sandbox::Options options) : box_(std::move(options)) {
  for (const auto& [from, inside] : {std::pair{QUON_BENCH_RUN, "/opt/bench/quon-bench-run"},
                                     {QUON_BENCH_EMPTY, kEmpty},
                                     {QUON_BENCH_EMPTY_LIBS, kEmptyLibs},
                                     {QUON_BENCH_PREPARE, kPrepare},
                                     {QUON_BENCH_DURABLE_FLOOR, kDurableFloor},
                                     {QUON_BENCH_ENROLMENT_TOOL, e2e::kEnrolmentTool},
                                     {QUON_BENCH_IN_CGROUP, kInCgroup},
                                     {QUON_BENCH_SERVER_FLOOR, kServerFloor},
                                     {QUON_BENCH_READ_LIST, kReadList}}) {
    box_.write(inside, programBytes(from), 0755);
  }
  if (const char* unconfined = unconfinedHelper()) {
    box_.write(kUnconfinedHelper, programBytes(unconfined), 0755);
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
  box_.write(kPairingFile, pairingJson(pairing).dump());
  const e2e::RunResult r =
      box_.runStep(steps::program({"/opt/bench/quon-bench-run", kPairingFile}), options);
  if (r.status != 0 || r.timedOut) throw failure("quon-bench-run failed", r);
  const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  if (!j.is_object() || !j.contains("a") || !j.contains("b")) {
    throw failure("quon-bench-run printed no measurement: " + r.out, r);
  }
  return {j.at("runs").get<int>(), j.at("ratio").get<double>(), j.at("cpu_ratio").get<double>(),
          side(j.at("a")), side(j.at("b"))};
}

void BenchRoot::prepare(const steps::Steps& steps) {
  e2e::RunOptions options;
  options.timeout = kRunTimeout;
  options.before = steps;
  const e2e::RunResult r = box_.runStep({}, options);
  if (r.status != 0 || r.timedOut) throw failure("preparing the sandbox", r);
}

}  // namespace bench
