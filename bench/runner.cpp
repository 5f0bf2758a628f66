// quon-bench-run: runs two jobs alternately inside one sandbox and reports medians of their
// paired timings and their peak resident memory. Running both sides in the same sandbox,
// interleaved, puts the sandbox's cost and the machine's drift on both sides alike.
//
//   quon-bench-run PAIRING.json
//
// The pairing: {"runs": N, "warmup": N, "one_cpu": BOOL, "prep": JOB, "prep_a": JOB,
// "prep_b": JOB, "check_a": JOB, "a": JOB, "b": JOB}, each JOB a list of steps as
// steps_json.h writes them, performed by the tests' own step code. A job's time is that of
// all its steps, from before the first fork to the last wait. "prep" runs untimed before
// every run of either side; "prep_a" and "prep_b" after it, before their side only.
// "check_a" runs untimed after every run of side a: when it fails (a step's status, or a
// file not as it expects), that run counts as failed, so a side that skipped its work cannot
// pass for fast. Every child gets an empty environment but PATH, /dev/null as its streams
// unless a step says otherwise, and the ids its step names. "one_cpu" runs every child on one
// CPU, the last the runner may use: a writer and a reader of a pipe then cost the same CPU
// time whatever the scheduler does with them, on both sides.
//
// Output, one JSON object on one line: {"runs": N, "ratio": MEDIAN(a/b), "cpu_ratio":
// MEDIAN(cpu a/cpu b), "a": SIDE, "b": SIDE} with SIDE {"ms": MEDIAN, "cpu_ms": MEDIAN,
// "rss_kib": PEAK, "failed": COUNT}. A job's CPU is the user and system time of all its
// processes and of the children they waited for.
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "step_exec.h"
#include "steps_json.h"

namespace {

using Job = steps::Steps;

struct Outcome {
  double ms = 0;
  double cpuMs = 0;
  long rssKib = 0;  // the largest of the job's processes
  bool ok = true;   // every step ended with status 0 and left its files as expected
};

double nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

Outcome run(const Job& job) {
  Outcome o;
  const double t0 = nowMs();
  const steps::Performed done = steps::perform(job);
  o.ms = nowMs() - t0;
  o.ok = done.ok;
  for (const steps::StepResult& r : done.results) {
    o.cpuMs += r.cpuMs;
    o.rssKib = std::max(o.rssKib, r.rssKib);
    o.ok = o.ok && r.status == 0;
  }
  return o;
}

// Pins the runner, and with it every child it starts, to the last CPU it may use.
void useOneCpu() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) std::exit(3);
  int last = -1;
  for (int i = 0; i < CPU_SETSIZE; ++i) last = CPU_ISSET(i, &cpus) ? i : last;
  CPU_ZERO(&cpus);
  CPU_SET(last, &cpus);
  if (last < 0 || sched_setaffinity(0, sizeof cpus, &cpus) != 0) std::exit(3);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Pairing {
  int runs = 21;
  int warmup = 3;
  Job prep, prepA, prepB, checkA, a, b;
};

Pairing pairingFrom(const nlohmann::json& j) {
  if (j.at("one_cpu").get<bool>()) useOneCpu();
  Pairing p{j.at("runs").get<int>(),
            j.at("warmup").get<int>(),
            steps::stepsFromJson(j.at("prep")),
            steps::stepsFromJson(j.at("prep_a")),
            steps::stepsFromJson(j.at("prep_b")),
            steps::stepsFromJson(j.at("check_a")),
            steps::stepsFromJson(j.at("a")),
            steps::stepsFromJson(j.at("b"))};
  if (p.runs < 1 || p.warmup < 0 || p.a.empty() || p.b.empty()) {
    throw std::invalid_argument("a pairing needs runs, and steps on both sides");
  }
  return p;
}

int measure(const Pairing& p) {
  auto once = [&](const Job& job, const Job& sidePrep, const Job& check) {
    if (!p.prep.empty()) (void)run(p.prep);
    if (!sidePrep.empty()) (void)run(sidePrep);
    Outcome o = run(job);
    if (!check.empty() && !run(check).ok) o.ok = false;
    return o;
  };
  for (int i = 0; i < p.warmup; ++i) {
    (void)once(p.a, p.prepA, p.checkA);
    (void)once(p.b, p.prepB, {});
  }
  std::vector<double> ratios, cpuRatios, as, bs, aCpu, bCpu;
  long aRss = 0, bRss = 0;
  int aFail = 0, bFail = 0;
  for (int i = 0; i < p.runs; ++i) {
    // Alternating which side goes first cancels what one run leaves the next.
    Outcome oa, ob;
    if (i % 2 == 0) {
      oa = once(p.a, p.prepA, p.checkA);
      ob = once(p.b, p.prepB, {});
    } else {
      ob = once(p.b, p.prepB, {});
      oa = once(p.a, p.prepA, p.checkA);
    }
    ratios.push_back(oa.ms / ob.ms);
    cpuRatios.push_back(ob.cpuMs > 0 ? oa.cpuMs / ob.cpuMs : 0);
    as.push_back(oa.ms);
    bs.push_back(ob.ms);
    aCpu.push_back(oa.cpuMs);
    bCpu.push_back(ob.cpuMs);
    aRss = std::max(aRss, oa.rssKib);
    bRss = std::max(bRss, ob.rssKib);
    aFail += !oa.ok;
    bFail += !ob.ok;
  }
  const nlohmann::ordered_json report = {
      {"runs", p.runs},
      {"ratio", median(ratios)},
      {"cpu_ratio", median(cpuRatios)},
      {"a", {{"ms", median(as)}, {"cpu_ms", median(aCpu)}, {"rss_kib", aRss}, {"failed", aFail}}},
      {"b", {{"ms", median(bs)}, {"cpu_ms", median(bCpu)}, {"rss_kib", bRss}, {"failed", bFail}}},
  };
  return std::puts(report.dump().c_str()) < 0 ? 3 : 0;
}

// What every child starts with, whatever the sandbox gave the runner.
bool useFixedEnvironment() {
  return clearenv() == 0 && setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc != 2) throw std::invalid_argument("usage: quon-bench-run PAIRING.json");
    const Pairing pairing = pairingFrom(steps::readJsonFile(argv[1]));
    return useFixedEnvironment() ? measure(pairing) : 3;
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "quon-bench-run: %s\n", e.what());
    return 3;
  }
}
