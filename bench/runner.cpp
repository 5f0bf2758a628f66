// quon-bench-run: runs two jobs alternately inside one sandbox and reports medians of their
// paired timings and their peak resident memory. Running both sides in the same sandbox,
// interleaved, puts the sandbox's cost and the machine's drift on both sides alike.
//
//   quon-bench-run [--runs N] [--warmup N] [--uid R:E] [--one-cpu] [--prep JOB --]
//                  [--prep-a JOB --] [--prep-b JOB --] [--check-a JOB --] --a JOB -- --b JOB --
//
// A JOB is one or more steps separated by ";;"; a step is a command, or two joined by "|"
// (the first one's output piped into the second). A job's time is that of all its steps, from
// before the first fork to the last wait. --prep runs untimed, as the runner's own user,
// before every run of either side; --prep-a and --prep-b after it, before their side only.
// --check-a runs untimed after every run of side a: when it fails, that run counts as failed
// (so a side that skipped its work cannot pass for fast).
// Every child gets real uid R and effective uid E (default: the runner's own), an empty
// environment but PATH, and /dev/null as its streams. --one-cpu runs every child on one CPU,
// the last the runner may use: a writer and a reader of a pipe then cost the same CPU time
// whatever the scheduler does with them, on both sides.
//
// Output, one JSON object on one line: {"runs": N, "ratio": MEDIAN(a/b), "cpu_ratio":
// MEDIAN(cpu a/cpu b), "a": SIDE, "b": SIDE} with SIDE {"ms": MEDIAN, "cpu_ms": MEDIAN,
// "rss_kib": PEAK, "failed": COUNT}. A job's CPU is the user and system time of all its
// processes and of the children they waited for.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "number.h"

namespace {

using Command = std::vector<std::string>;
struct Step {
  Command first;
  std::optional<Command> into;  // the reader of first's output
};
using Job = std::vector<Step>;

struct Identity {
  uid_t ruid;
  uid_t euid;
};

struct Outcome {
  double ms = 0;
  double cpuMs = 0;
  long rssKib = 0;  // the largest of the job's processes
  bool ok = true;   // every step ended with status 0
};

[[noreturn]] void usage() {
  (void)std::fputs(
      "usage: quon-bench-run [--runs N] [--warmup N] [--uid R:E] [--one-cpu] [--prep JOB --]"
      " [--prep-a JOB --] [--prep-b JOB --] [--check-a JOB --] --a JOB -- --b JOB --\n",
      stderr);
  std::exit(2);
}

double nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Parses a job from args[i] up to the closing "--".
Job parseJob(const std::vector<std::string>& args, std::size_t& i) {
  Job job(1);
  Command* current = &job.back().first;
  for (; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == ";;") {
      job.emplace_back();
      current = &job.back().first;
    } else if (args[i] == "|") {
      job.back().into.emplace();
      current = &*job.back().into;
    } else {
      current->push_back(args[i]);
    }
  }
  if (i == args.size()) usage();
  ++i;
  for (const Step& s : job) {
    if (s.first.empty() || (s.into && s.into->empty())) usage();
  }
  return job;
}

// fork, not posix_spawn: the child takes its identity before exec, as a set-uid start would.
pid_t start(const Command& cmd, Identity id, int in, int out) {
  std::vector<char*> argv;
  for (const std::string& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  static char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* env[] = {path, nullptr};
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("quon-bench-run: fork");
    std::exit(3);
  }
  if (pid != 0) return pid;
  const int null = open("/dev/null", O_RDWR);
  dup2(in >= 0 ? in : null, 0);
  dup2(out >= 0 ? out : null, 1);
  dup2(null, 2);
  closefrom(3);
  // As the front-end's start leaves it: no supplementary groups, the ids asked for.
  if (setgroups(0, nullptr) != 0 || setresuid(id.ruid, id.euid, id.euid) != 0) _exit(126);
  execve(argv[0], argv.data(), env);
  _exit(127);
}

void finish(pid_t pid, Outcome& o) {
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      std::perror("quon-bench-run: wait4");
      std::exit(3);
    }
  }
  o.rssKib = std::max(o.rssKib, ru.ru_maxrss);
  for (const timeval& t : {ru.ru_utime, ru.ru_stime}) {
    o.cpuMs += double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3;
  }
  o.ok = o.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Outcome run(const Job& job, Identity id) {
  Outcome o;
  const double t0 = nowMs();
  for (const Step& s : job) {
    if (!s.into) {
      finish(start(s.first, id, -1, -1), o);
      continue;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) std::exit(3);
    const pid_t writer = start(s.first, id, -1, p[1]);
    const pid_t reader = start(*s.into, id, p[0], -1);
    close(p[0]);
    close(p[1]);
    finish(writer, o);
    finish(reader, o);
  }
  o.ms = nowMs() - t0;
  return o;
}

int count(const std::string& text) {
  const std::optional<int> n = bench::number<int>(text);
  if (!n || *n < 0) usage();
  return *n;
}

// "R:E", the real and effective uid.
Identity identity(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) usage();
  const auto r = bench::number<uid_t>(std::string_view(text).substr(0, colon));
  const auto e = bench::number<uid_t>(std::string_view(text).substr(colon + 1));
  if (!r || !e) usage();
  return {*r, *e};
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

int measure(const std::vector<std::string>& args) {
  int runs = 21;
  int warmup = 3;
  Identity id{getuid(), geteuid()};
  std::optional<Job> prep, prepA, prepB, checkA, a, b;
  for (std::size_t i = 0; i < args.size();) {
    const std::string& opt = args[i++];
    const bool valued = i < args.size();
    if (opt == "--runs" && valued) {
      runs = count(args[i++]);
    } else if (opt == "--warmup" && valued) {
      warmup = count(args[i++]);
    } else if (opt == "--uid" && valued) {
      id = identity(args[i++]);
    } else if (opt == "--one-cpu") {
      useOneCpu();
    } else if (opt == "--prep") {
      prep = parseJob(args, i);
    } else if (opt == "--prep-a") {
      prepA = parseJob(args, i);
    } else if (opt == "--prep-b") {
      prepB = parseJob(args, i);
    } else if (opt == "--check-a") {
      checkA = parseJob(args, i);
    } else if (opt == "--a") {
      a = parseJob(args, i);
    } else if (opt == "--b") {
      b = parseJob(args, i);
    } else {
      usage();
    }
  }
  if (!a || !b || runs < 1) usage();

  const Identity self{getuid(), geteuid()};
  auto once = [&](const Job& job, const std::optional<Job>& sidePrep,
                  const std::optional<Job>& check) {
    if (prep) (void)run(*prep, self);
    if (sidePrep) (void)run(*sidePrep, self);
    Outcome o = run(job, id);
    if (check && !run(*check, self).ok) o.ok = false;
    return o;
  };
  for (int i = 0; i < warmup; ++i) {
    (void)once(*a, prepA, checkA);
    (void)once(*b, prepB, std::nullopt);
  }
  std::vector<double> ratios, cpuRatios, as, bs, aCpu, bCpu;
  long aRss = 0, bRss = 0;
  int aFail = 0, bFail = 0;
  for (int i = 0; i < runs; ++i) {
    // Alternating which side goes first cancels what one run leaves the next.
    Outcome oa, ob;
    if (i % 2 == 0) {
      oa = once(*a, prepA, checkA);
      ob = once(*b, prepB, std::nullopt);
    } else {
      ob = once(*b, prepB, std::nullopt);
      oa = once(*a, prepA, checkA);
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
      {"runs", runs},
      {"ratio", median(ratios)},
      {"cpu_ratio", median(cpuRatios)},
      {"a", {{"ms", median(as)}, {"cpu_ms", median(aCpu)}, {"rss_kib", aRss}, {"failed", aFail}}},
      {"b", {{"ms", median(bs)}, {"cpu_ms", median(bCpu)}, {"rss_kib", bRss}, {"failed", bFail}}},
  };
  return std::puts(report.dump().c_str()) < 0 ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return measure(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "quon-bench-run: %s\n", e.what());
    return 3;
  }
}
