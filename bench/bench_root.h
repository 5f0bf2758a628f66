// A scratch root for the benchmarks: the tests' sandbox, with the benchmark programs in
// /opt/bench, the enrolment stand-in beside the helper, and the lists the commands work on.
// Inside it, quon-bench-run times the helper against a reference, both started alternately
// by the same process, so the sandbox's own cost is on neither side.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sandbox.h"
#include "steps.h"

namespace bench {

// Paths inside the root.
inline constexpr const char* kHelper = e2e::kHelperInside;
// The same source built with QUON_CONFINE=OFF, when QUON_BENCH_UNCONFINED names one.
inline constexpr const char* kUnconfinedHelper = "/opt/bench/quon-helper-unconfined";
// The unconfined build's path on the host, or nothing.
[[nodiscard]] const char* unconfinedHelper();
inline constexpr const char* kEmpty = "/opt/bench/quon-bench-empty";
inline constexpr const char* kEmptyLibs = "/opt/bench/quon-bench-empty-libs";
inline constexpr const char* kPrepare = "/opt/bench/quon-bench-prepare";
inline constexpr const char* kDurableFloor = "/opt/bench/quon-bench-durable-floor";
inline constexpr const char* kInCgroup = "/opt/bench/quon-bench-in-cgroup";
inline constexpr const char* kServerFloor = "/opt/bench/quon-bench-server-floor";
inline constexpr const char* kReadList = "/opt/bench/quon-bench-read-list";
inline constexpr const char* kRasFixture = "/opt/bench/fixtures/ras.plist";
inline constexpr const char* kDaemonFixture = "/opt/bench/fixtures/daemon.plist";
// The durable floor's databases, in a folder of their own on the root's disk.
inline constexpr const char* kFloorDatabase = "/Library/Floor/secret.db";
inline constexpr const char* kCliDatabase = "/Library/Floor/tool.db";

// A job of quon-bench-run: steps, in order (a writer and the reader of its output together).
using Job = steps::Steps;

// A job of one program; a job of one program's output piped into another.
Job job(std::vector<std::string> argv);
Job piped(std::vector<std::string> writer, std::vector<std::string> reader);
// The steps of `first`, then those of `then`.
Job operator+(Job first, const Job& then);

// One call of quon-bench-run: side a is the helper, side b its reference, both run as the
// front-end starts the helper. prep runs before every run of either side, prepA and prepB
// before their side only, checkA after side a (a failed check, such as a file that is not as
// expected, fails the run); all three as root. Empty jobs are left out.
struct Pairing {
  int runs = 21;
  int warmup = 3;
  bool oneCpu = false;  // every process of both sides on one CPU
  Job prep{}, prepA{}, prepB{}, checkA{};
  Job a{}, b{};
};

struct Side {
  double ms = 0;     // median
  double cpuMs = 0;  // median of the user and system time of the side's processes
  long rssKib = 0;   // peak
  int failed = 0;    // runs that failed
};

struct Measurement {
  int runs = 0;
  double ratio = 0;     // median of the paired ratios a/b
  double cpuRatio = 0;  // the same for their CPU time
  Side a, b;
};

class BenchRoot {
 public:
  explicit BenchRoot(e2e::Sandbox::Options options);

  // Runs quon-bench-run inside the sandbox; `options` adds to the run (a private bus).
  // Throws std::runtime_error when it fails or prints no measurement.
  Measurement pair(const Pairing& pairing, e2e::RunOptions options = {});
  // Runs the steps inside the sandbox (as root, unless a step says otherwise); throws when one
  // fails.
  void prepare(const steps::Steps& steps);

  [[nodiscard]] e2e::Sandbox& box() { return box_; }
  [[nodiscard]] const std::string& root() const { return box_.root(); }
  [[nodiscard]] std::string host(std::string_view inside) const { return box_.host(inside); }

 private:
  e2e::Sandbox box_;
};

}  // namespace bench
