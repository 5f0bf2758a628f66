// quon-bench: what a run of the helper costs against the floor it should stay near. Measures
// every figure, each against its reference measured side by side in the same run, and prints
// one table of ratios. Not part of CI: the last column says whether a target was met, and
// nothing fails on a noisy machine.
//
//   quon-bench [--quick] [--only FIGURE] [--json FILE]
//     --quick        fewer runs: a rough table in under a minute
//     --only FIGURE  one group of figures: cold, log, cgroup, keychain, server, enrolment,
//                    memory, lists, removal or install
//     --json FILE    also writes every figure, with the measurements behind it, to FILE
//
// Run as root. Every run of the helper happens inside a bubblewrap sandbox over throw-away
// scratch roots, one on the disk (/var/tmp, its /tmp on a tmpfs) and one on a tmpfs
// (/dev/shm); nothing outside them changes.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_root.h"
#include "host/confine/compiled_filters.h"
#include "list_shapes.h"
#include "machine.h"
#include "number.h"
#include "private_bus.h"
#include "report.h"
#include "scratch_cgroup.h"
#include "syslog_stand_in.h"

namespace bench {
namespace {

constexpr const char* kDisk = "/var/tmp";
constexpr const char* kTmpfs = "/dev/shm";
constexpr auto kAbsent = steps::ExpectedFile::State::absent;

struct Settings {
  bool quick = false;
  std::string only;  // empty: every figure
  std::string jsonFile;
};

class Figures {
 public:
  explicit Figures(bool quick) : quick_(quick) {}

  void cold();
  void log();
  void cgroup();
  void keychain();
  void server();
  void enrolment();
  void memory();
  void lists();
  void removal();
  void install();

  [[nodiscard]] const std::string& diskRoot() const { return disk_.root(); }
  Report& report() { return report_; }
  // The machine and the file systems of the scratch roots.
  [[nodiscard]] std::string machine();

 private:
  [[nodiscard]] int runs(int full, int quick) const { return quick_ ? quick : full; }
  Measurement removalOf(BenchRoot& root, int count, const std::string& bytes);
  void listShape(BenchRoot& root, Shape shape);

  bool quick_;
  // /tmp on a tmpfs: the staged file of "users" comes from another file system.
  BenchRoot disk_{{.tmpOnOtherFs = true, .parentDir = kDisk}};
  BenchRoot shm_{{.parentDir = kTmpfs}};
  Report report_;
};

std::string ms(double value, int decimals = 2) { return fixed(value, decimals) + " ms"; }
std::string signedMs(double value) { return (value < 0 ? "" : "+") + ms(value); }

// A keychain store in `folder` of the root, under the root's key, with `others` items before
// the shared secret, all trusting the helper.
void makeStore(BenchRoot& root, const std::string& folder, int others) {
  root.prepare(job({kPrepare, "keychain", folder + "/System.keychain", e2e::kKey,
                    std::to_string(others), kHelper}));
}

void Figures::cold() {
  const int n = runs(2001, 301);
  const Job empty = job({kEmpty});
  const Job unknownWord = job({kHelper, "unknown-word"});
  Measurement m = disk_.pair({.runs = n, .warmup = 50, .a = unknownWord, .b = empty});
  report_.noteMemory("unknown-word", m.a.rssKib, m.b.rssKib);
  report_.addRatio("cold start, unknown word", "helper " + ms(m.a.ms),
                   "do-nothing program " + ms(m.b.ms), m, 1.3);
  m = disk_.pair({.runs = n, .warmup = 50, .a = job({kHelper, "hide"}), .b = empty});
  report_.noteMemory("hide", m.a.rssKib, m.b.rssKib);
  report_.addRatio("cold start, \"hide\"", "helper " + ms(m.a.ms),
                   "do-nothing program " + ms(m.b.ms), m, 1.3);
  m = disk_.pair({.runs = n, .warmup = 50, .a = unknownWord, .b = job({kEmptyLibs})});
  report_.addRatio("cold start, unknown word", "helper " + ms(m.a.ms),
                   "do-nothing program linked with the helper's four libraries " + ms(m.b.ms), m);
  if (unconfinedHelper() != nullptr) {
    m = disk_.pair({.runs = n,
                    .warmup = 50,
                    .a = job({kHelper, "hide"}),
                    .b = job({kUnconfinedHelper, "hide"})});
    report_.addRatio("cold start, \"hide\", confined", "helper " + ms(m.a.ms),
                     "the same source built without confinement " + ms(m.b.ms), m, 1.2);
  }
  // What each system-call filter costs to load grows with its length.
  for (const host::FilterDefinition& filter : host::kFilterDefinitions) {
    report_.add(
        {.figure = "system-call filter, " + std::string(filter.name),
         .measured = std::to_string(host::compiledFilter(filter.id).size()) + " instructions",
         .reference = "-",
         .result = "-"});
  }
}

// Reads a stand-in log while it lives, as the system's logger would, and counts the lines.
class LogReader {
 public:
  explicit LogReader(e2e::SyslogStandIn& log)
      : thread_([this, &log] {
          while (!stop_) {
            lines_ += static_cast<int>(log.lines().size());
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
          lines_ += static_cast<int>(log.lines().size());
        }) {}
  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;
  ~LogReader() { (void)stop(); }
  // Stops reading; the lines read in all.
  int stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return lines_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> lines_{0};
  std::thread thread_;
};

// The cold start of "hide" with `log = all` against the same helper with no settings file, in
// one root: the settings file is copied in before each run with logging and removed before
// each run without. The log is a stand-in bound at /dev/log: read, missing, or full and never
// read.
void Figures::log() {
  BenchRoot root({.parentDir = kDisk});
  root.box().write("/opt/bench/log-all.conf", "log = all\n");
  root.box().mkdir("/etc/quon");
  const Pairing pairing{
      .runs = 20,
      .warmup = 3,
      .prepA = job({"/usr/bin/cp", "/opt/bench/log-all.conf", "/etc/quon/helper.conf"}),
      .prepB = job({"/usr/bin/rm", "-f", "/etc/quon/helper.conf"}),
      .a = job({kHelper, "hide"}),
      .b = job({kHelper, "hide"})};
  const auto add = [this, &pairing](const std::string& log, const Measurement& m,
                                    std::optional<int> linesRead) {
    const double apart = m.a.ms - m.b.ms;
    // With a reader, every run with logging must have sent its line, or the figure measured
    // a helper that did not log.
    const bool logged = !linesRead || *linesRead == pairing.runs + pairing.warmup;
    std::string measured = "log = all " + ms(m.a.ms);
    if (linesRead) measured += ", " + std::to_string(*linesRead) + " lines read";
    report_.add({"cold start, \"hide\", log = all, " + log, measured,
                 "no settings file " + ms(m.b.ms), (apart < 0 ? "" : "+") + ms(apart), "<= +1 ms",
                 apart <= 1 && logged && m.a.failed == 0 && m.b.failed == 0, m.a.failed, m.b.failed,
                 toJson(m)});
  };
  {
    e2e::SyslogStandIn log(root.host("/run/bench-log"));
    e2e::RunOptions options;
    options.bwrapArgs = log.bwrapArgs();
    LogReader reader(log);
    const Measurement m = root.pair(pairing, options);
    add("the log read", m, reader.stop());
  }
  add("no /dev/log", root.pair(pairing), std::nullopt);
  {
    e2e::SyslogStandIn log(root.host("/run/bench-log"));
    e2e::RunOptions options;
    options.bwrapArgs = log.bwrapArgs();
    log.fill();
    add("/dev/log full, never read", root.pair(pairing, options), std::nullopt);
  }
}

// A desktop front-end runs in a cgroup delegated to its user, so every run moves out first;
// on a server the front-end's cgroup is root's, and the check alone is paid. Both sides start
// the helper through the same mover, each into its own cgroup. The sandbox has no systemd: the
// helper moves into its own cgroup of root's, the route where systemd is not running.
void Figures::cgroup() {
  const e2e::ScratchCgroup delegated("quon-bench-delegated", e2e::kUser);
  const e2e::ScratchCgroup roots("quon-bench-roots", 0);
  for (const e2e::ScratchCgroup* c : {&delegated, &roots}) {
    if (!c->skipReason().empty()) {
      (void)std::fprintf(stderr, "  cgroup figures left out: %s\n", c->skipReason().c_str());
      return;
    }
  }
  BenchRoot root({.parentDir = kDisk});
  const e2e::RunOptions hierarchy =
      e2e::withCgroupHierarchy(delegated.hierarchy(), false, {delegated.path(), roots.path()});
  const Measurement m = root.pair({.runs = runs(1001, 201),
                                   .warmup = 20,
                                   .a = job({kInCgroup, delegated.path(), kHelper, "unknown-word"}),
                                   .b = job({kInCgroup, roots.path(), kHelper, "unknown-word"})},
                                  hierarchy);
  report_.addRatio("cold start, unknown word, from a uid-1000 cgroup (moves out)",
                   "helper " + ms(m.a.ms), "from a cgroup of root's " + ms(m.b.ms), m);
  const Measurement floor = root.pair({.runs = runs(1001, 201),
                                       .warmup = 20,
                                       .a = job({kInCgroup, roots.path(), kHelper, "unknown-word"}),
                                       .b = job({kInCgroup, roots.path(), kEmpty})},
                                      hierarchy);
  report_.addRatio("cold start, unknown word, from a cgroup of root's (the check alone)",
                   "helper " + ms(floor.a.ms), "do-nothing program " + ms(floor.b.ms), floor);
}

void Figures::keychain() {
  const int others = quick_ ? 20000 : 100000;
  (void)std::fprintf(stderr, "  building a store of %d items\n", others);
  // Two folders of one root, swapped into place before each side: the same key, the same
  // helper, only the store's size differs.
  makeStore(disk_, "/Library/Keychains", 0);
  disk_.box().mkdir("/Library/Keychains.big");
  makeStore(disk_, "/Library/Keychains.big", others);
  disk_.box().write("/Library/Keychains/.bench-name", "small\n");
  disk_.box().write("/Library/Keychains.big/.bench-name", "big\n");
  // The floor's databases in a folder of their own on the same disk.
  disk_.box().mkdir("/Library/Floor");
  disk_.prepare(job({kPrepare, "floor", kFloorDatabase}) + job({kPrepare, "floor", kCliDatabase}));
  makeStore(shm_, "/Library/Keychains", 0);
  ::sync();
  const int n = runs(101, 21);
  const Job keychain = job({kHelper, "keychain", "bench secret"});
  const Job delvpnkey = job({kHelper, "delvpnkey"});
  const Job floor = job({kDurableFloor, kFloorDatabase});
  // The same durable change through SQLite's own tool: "EXTRA" syncs the folder once the
  // journal is removed, as the floor does by hand.
  static constexpr const char* kCliUpdate =
      "PRAGMA synchronous = EXTRA; UPDATE secret SET data = randomblob(52)";
  const Job cli =
      job({"/usr/bin/sqlite3", "-batch", "-init", "/dev/null", kCliDatabase, kCliUpdate});
  const std::string items = std::to_string(others);
  struct Store {
    std::string name;  // how the figure names it
    std::string size;  // the folder quon-bench-prepare swap puts in place
  };
  for (const Store& store : {Store{"1 item", "small"}, Store{items + " other items", "big"}}) {
    const Job toStore = job({kPrepare, "swap", "/Library/Keychains", store.size});
    Measurement m = disk_.pair({.runs = n, .prepA = toStore, .a = keychain, .b = floor});
    report_.noteMemory("\"keychain\", " + store.name, m.a.rssKib, std::nullopt);
    report_.addRatio("\"keychain\", " + store.name, ms(m.a.ms), "durable floor " + ms(m.b.ms), m,
                     1.05);
    // Put back before every run: the item "delvpnkey" deletes.
    const Job withRasItem = toStore + job({kPrepare, "item", e2e::kStore, e2e::kKey,
                                           "com.apple.ras", "vpn", "ras item"});
    m = disk_.pair({.runs = n, .prepA = withRasItem, .a = delvpnkey, .b = floor});
    report_.addRatio("\"delvpnkey\", " + store.name, ms(m.a.ms), "durable floor " + ms(m.b.ms), m,
                     1.05);
  }
  const Job toSmall = job({kPrepare, "swap", "/Library/Keychains", "small"});
  Measurement m = disk_.pair({.runs = n, .prepA = toSmall, .a = keychain, .b = cli});
  report_.addRatio("\"keychain\", 1 item", ms(m.a.ms),
                   "sqlite3 tool, the same durable UPDATE " + ms(m.b.ms), m);
  // On a tmpfs a sync returns at once: what is left is the helper's own work.
  m = shm_.pair({.runs = n, .a = keychain, .b = job({kHelper, "unknown-word"})});
  report_.addRatio("\"keychain\", 1 item, store on " + fileSystemOf(shm_.root()), ms(m.a.ms),
                   "helper cold start " + ms(m.b.ms), m);
}

void Figures::server() {
  const Job prep = job({"/usr/bin/sync", "-f", "/Library"});
  const Job startServer = job({kHelper, "startServer"});
  const int n = runs(7, 3);
  Measurement m =
      disk_.pair({.runs = n, .warmup = 1, .prep = prep, .a = startServer, .b = job({kEmpty})});
  report_.noteMemory("startServer", m.a.rssKib, m.b.rssKib);
  const double over = m.a.ms - 2000;
  report_.add({"\"startServer\", both services", ms(m.a.ms, 1), "2 s of pauses",
               (over < 0 ? "" : "+") + ms(over), "<= +10 ms", over <= 10, m.a.failed, m.b.failed,
               toJson(m)});
  // What is left above the same two durable writes, two pauses and two tool starts.
  m = disk_.pair(
      {.runs = n, .warmup = 1, .prep = prep, .a = startServer, .b = job({kServerFloor})});
  report_.add({"\"startServer\", both services, against its floor", ms(m.a.ms, 1),
               "the writes, pauses and starts alone " + ms(m.b.ms, 1), signedMs(m.a.ms - m.b.ms),
               "-", std::nullopt, m.a.failed, m.b.failed, toJson(m)});
  if (unconfinedHelper() == nullptr) {
    (void)std::fprintf(stderr, "  confinement figures left out: no unconfined build\n");
    return;
  }
  m = disk_.pair({.runs = n,
                  .warmup = 1,
                  .prep = prep,
                  .a = startServer,
                  .b = job({kUnconfinedHelper, "startServer"})});
  report_.add({"\"startServer\", both services, confinement", ms(m.a.ms, 1),
               "built unconfined " + ms(m.b.ms, 1), signedMs(m.a.ms - m.b.ms), "<= +1 ms",
               m.a.ms - m.b.ms <= 1, m.a.failed, m.b.failed, toJson(m)});
  // Its wall time ends once the tools are started, and hides the work beside them: its CPU
  // time (the worker's and the parse children's with it) shows that.
  m = disk_.pair({.runs = runs(21, 5),
                  .warmup = 3,
                  .prep = prep,
                  .a = job({kHelper, "stopServer"}),
                  .b = job({kUnconfinedHelper, "stopServer"})});
  report_.add({"\"stopServer\", both services, confinement", ms(m.a.ms),
               "built unconfined " + ms(m.b.ms), signedMs(m.a.ms - m.b.ms), "-", std::nullopt,
               m.a.failed, m.b.failed, toJson(m)});
  report_.add({"\"stopServer\", both services, confinement, CPU", ms(m.a.cpuMs),
               "built unconfined " + ms(m.b.cpuMs), signedMs(m.a.cpuMs - m.b.cpuMs), "-",
               std::nullopt, m.a.failed, m.b.failed, toJson(m)});
}

void Figures::enrolment() {
  const int n = runs(7, 3);
  const std::vector<std::string> directory = {kHelper, "directory", "admin", "admin password"};
  std::vector<std::string> bigStream = directory;
  bigStream.emplace_back("/bench/1073741824");  // the stand-in writes as many bytes as it says
  const Job big = job(bigStream);
  const Job toCat = piped({e2e::kEnrolmentTool, "/bench/1073741824"}, {"/usr/bin/cat"});
  const Measurement stream = disk_.pair({.runs = n, .warmup = 1, .a = big, .b = toCat});
  report_.noteMemory("directory (1 GiB)", stream.a.rssKib, std::nullopt);
  // The helper waits for the tool, so its CPU holds the tool's; the other side's is the
  // stand-in's and cat's. Spread over CPUs, a pipe's two ends cost more or less CPU time
  // depending on where the scheduler puts them; on one CPU both sides pay alike.
  const Measurement cpu =
      disk_.pair({.runs = runs(11, 3), .warmup = 1, .oneCpu = true, .a = big, .b = toCat});
  report_.add({"\"directory\", CPU for 1 GiB without prompts, one CPU",
               "helper and stand-in " + ms(cpu.a.cpuMs, 0),
               "stand-in piped to cat > /dev/null " + ms(cpu.b.cpuMs, 0), fixed(cpu.cpuRatio) + "x",
               "<= 1.2x", cpu.cpuRatio <= 1.2, cpu.a.failed, cpu.b.failed, toJson(cpu)});
  const double throughput = 1 / stream.ratio;
  report_.add({"\"directory\", 1 GiB without prompts", fixed(1024000 / stream.a.ms, 0) + " MiB/s",
               "stand-in piped to cat > /dev/null " + fixed(1024000 / stream.b.ms, 0) + " MiB/s",
               fixed(throughput) + "x", ">= 0.5x", throughput >= 0.5, stream.a.failed,
               stream.b.failed, toJson(stream)});
  std::vector<std::string> smallStream = directory;
  smallStream.emplace_back("/bench/67108864");
  const Measurement little =
      disk_.pair({.runs = n, .warmup = 1, .a = job(smallStream), .b = job({kEmpty})});
  // Flat: 16 times the stream, the same memory but for the noise of the pages the kernel maps
  // around each fault (64 KiB at a time); holding even 1% of the stream would be 10 MiB.
  const long growth = stream.a.rssKib - little.a.rssKib;
  report_.add({"\"directory\", peak memory", std::to_string(stream.a.rssKib) + " KiB with 1 GiB",
               std::to_string(little.a.rssKib) + " KiB with 64 MiB",
               (growth < 0 ? "" : "+") + std::to_string(growth) + " KiB", "flat (<= +256 KiB)",
               growth <= 256, 0, 0,
               nlohmann::ordered_json::array({toJson(stream), toJson(little)})});
}

// The commands no other figure runs, each a few times with what it works on put back first.
void Figures::memory() {
  BenchRoot root({.parentDir = kDisk});
  makeStore(root, "/Library/Keychains", 0);
  const std::string support = e2e::kSupport;
  const std::string ras = kRasFixture;
  const std::string daemon = kDaemonFixture;
  const Job stageDaemons = job({"cp", daemon, e2e::kStagedL2tp}) +
                           job({"cp", daemon, e2e::kStagedPptp}) +
                           job({"rm", "-f", e2e::kL2tp, e2e::kPptp});
  const Job fullInstall = job({"mkdir", "-p", e2e::kPppDir, support}) +
                          job({"cp", ras, e2e::kUserList}) +
                          Job{steps::writeFile(e2e::kChapSecrets, "secrets\n"),
                              steps::writeFile(e2e::kVersion, "1.0\n")} +
                          job({"cp", ras, e2e::kConfig}) + job({"cp", daemon, e2e::kL2tp}) +
                          job({"cp", daemon, e2e::kPptp}) +
                          job({kPrepare, "item", e2e::kStore, e2e::kKey, "com.apple.net.racoon",
                               "com.apple.ppp.l2tp", "com.apple.net.racoon"});
  const Job oldStartup = job({"mkdir", "-p", "/Library/StartupItems/Quon/Resources"});
  struct Command {
    std::vector<std::string> words;
    Job prep;  // as root, before every run
  };
  const std::vector<Command> commands = {
      {{"createSupportFolder"}, job({"rm", "-rf", support})},
      {{"fileChecks", "2.0"}, {}},
      {{"startServer"}, {}},
      {{"stopServer"}, {}},
      {{"stopServerOld"}, oldStartup},
      {{"del-oldstartup"}, oldStartup},
      {{"users"},
       {steps::writeFile(e2e::kStagedUserList, "users\n"),
        steps::writeFile(e2e::kStagedChapSecrets, "secrets\n")}},
      {{"show"}, job({"chmod", "0600", e2e::kUserList})},
      {{"hide"}, job({"chmod", "0644", e2e::kUserList})},
      {{"remote-access"}, job({"cp", ras, e2e::kStagedConfig})},
      {{"copystartup"}, stageDaemons},
      {{"del-users"},
       job({"mkdir", "-p", "/etc/ppp/a/b"}) + Job{steps::writeFile("/etc/ppp/a/b/c", "x\n")}},
      {{"keychain", "secret"}, {}},
      {{"directory", "admin", "password", "/bench/1048576"}, {}},
      {{"delvpnkey"},
       job({kPrepare, "item", e2e::kStore, e2e::kKey, "com.apple.ras", "account", "label"})},
      {{"uninstall"}, fullInstall},
  };
  // "show" sends its signal on a private system bus inside the sandbox.
  const e2e::PrivateBus bus(root.box());
  for (const Command& c : commands) {
    std::vector<std::string> helper = {kHelper};
    helper.insert(helper.end(), c.words.begin(), c.words.end());
    const Measurement m = root.pair(
        {.runs = runs(3, 1), .warmup = 1, .prep = c.prep, .a = job(helper), .b = job({kEmpty})},
        c.words.front() == "show" ? bus.options() : e2e::RunOptions{});
    std::string name;
    for (const std::string& w : c.words) name += (name.empty() ? "" : " ") + w;
    report_.noteMemory(name, m.a.rssKib, m.b.rssKib);
  }
}

// The sizes each list shape is read at; the largest is the largest list the helper reads.
constexpr std::size_t kListSizes[] = {1u << 20, 4u << 20, 16u << 20};
constexpr const char* kEmptyListPath = "/var/bench/lists/empty.plist";
constexpr const char* kChildPeaks = "/run/bench-child-peaks";
constexpr const char* kPlistlib =
    "import plistlib, sys\nwith open(sys.argv[1], 'rb') as f:\n    plistlib.load(f)\n";

std::string mib(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// The largest peak the parse child reported since the report was last emptied.
long childPeakKib(BenchRoot& root) {
  const std::string lines = root.box().read(kChildPeaks).value_or("");
  long peak = 0;
  std::size_t at = 0;
  while (at < lines.size()) {
    const std::size_t end = std::min(lines.find('\n', at), lines.size());
    peak = std::max(peak, number<long>(std::string_view(lines).substr(at, end - at)).value_or(0));
    at = end + 1;
  }
  root.box().write(kChildPeaks, "");
  return peak;
}

// One shape at each size: the read through the parse child against the read of an empty
// list (what the list itself costs, per MiB, should not grow with its size), the child's peak
// against its bound, and at the largest size, the read against Python's plistlib and the
// whole of a "stopServer" that rewrites the list against the do-nothing program.
void Figures::listShape(BenchRoot& root, Shape shape) {
  const std::string name(nameOf(shape));
  std::vector<double> perMib;
  for (const std::size_t size : kListSizes) {
    const std::string path = "/var/bench/lists/" + std::to_string(size >> 20) + ".plist";
    const std::string bytes = shapedList(shape, size);
    root.box().write(path, bytes);
    const Measurement m = root.pair({.runs = runs(7, 3),
                                     .warmup = 1,
                                     .a = job({kReadList, path, kChildPeaks}),
                                     .b = job({kReadList, kEmptyListPath})});
    const double mibs = double(size) / double(1u << 20);
    perMib.push_back((m.a.ms - m.b.ms) / mibs);
    report_.add({"list of " + name + ", " + mib(size) + ", read through the parse child",
                 ms(m.a.ms, 1), "empty list " + ms(m.b.ms, 1), fixed(perMib.back(), 1) + " ms/MiB",
                 "< 1 s (limit 10 s)", m.a.ms < 1000, m.a.failed, m.b.failed, toJson(m)});
    const long child = childPeakKib(root);
    const long bound = long(2 * bytes.size() / 1024) + 8L * 1024;
    report_.add({"list of " + name + ", " + mib(size) + ", parse child's peak memory",
                 std::to_string(child) + " KiB",
                 "2 x the list + 8 MiB = " + std::to_string(bound) + " KiB",
                 fixed(double(child) / double(bound)) + "x", "<= 1.00x",
                 child > 0 && child <= bound, 0, 0, toJson(m)});
  }
  const auto [least, most] = std::minmax_element(perMib.begin(), perMib.end());
  report_.add({"list of " + name + ", read time per MiB above an empty list, 1 to 16 MiB",
               fixed(*most, 1) + " ms/MiB at most",
               fixed(*least, 1) + " ms/MiB at least",
               fixed(*most / *least) + "x",
               "<= 1.30x",
               *most <= 1.3 * *least,
               0,
               0,
               {}});
  const std::string largest = "/var/bench/lists/16.plist";
  Measurement m = root.pair({.runs = runs(5, 3),
                             .warmup = 1,
                             .a = job({kReadList, largest}),
                             .b = job({"/usr/bin/python3", "-c", kPlistlib, largest})});
  report_.addRatio("list of " + name + ", 16 MiB, read", "through the parse child " + ms(m.a.ms, 1),
                   "python3 plistlib.load " + ms(m.b.ms, 1), m, 1.0);
  // The list is rewritten (or left alone, where its rewrite would not be faithful): put back
  // before every run. Its peak has a row and a budget of its own (the lists at the limits), not
  // the ordinary commands' row of peak memory.
  m = root.pair({.runs = runs(3, 1),
                 .warmup = 1,
                 .prepA = job({"/usr/bin/cp", largest, e2e::kL2tp}),
                 .a = job({kHelper, "stopServer"}),
                 .b = job({kEmpty})});
  const long above = m.a.rssKib - m.b.rssKib;
  report_.add({"\"stopServer\", 16 MiB list of " + name + ", peak memory",
               std::to_string(m.a.rssKib) + " KiB",
               "do-nothing program " + std::to_string(m.b.rssKib) + " KiB",
               "+" + fixed(double(above) / 1024, 1) + " MiB", "<= +64 MiB", above <= 64L * 1024,
               m.a.failed, m.b.failed, toJson(m)});
}

// The reader at the sizes and shapes that cost it most, in a root of its own whose
// configuration lists the L2TP service, whose list each shape replaces in turn.
void Figures::lists() {
  BenchRoot root({.parentDir = kDisk});
  root.box().mkdir("/var/bench/lists");
  root.box().write(kEmptyListPath, emptyList());
  root.box().write(kChildPeaks, "");
  for (const Shape shape : kShapes) {
    (void)std::fprintf(stderr, "  lists of %s\n", std::string(nameOf(shape)).c_str());
    listShape(root, shape);
  }
}

// "del-users" against rm -rf of 100,000 files in 1,000 folders, made afresh before each run,
// and then a sync of the folder that held them, as durable as the helper's removal.
Measurement Figures::removalOf(BenchRoot& root, int count, const std::string& bytes) {
  return root.pair(
      {.runs = count,
       .warmup = 1,
       .prep = job({e2e::kStubInside, "tree", e2e::kPppDir, "1000", "100", bytes}) +
               job({"/usr/bin/sync", "-f", "/etc"}),
       .checkA = {steps::expectFiles({{e2e::kPppDir, kAbsent}})},
       .a = job({kHelper, "del-users"}),
       .b = job({"/usr/bin/rm", "-rf", e2e::kPppDir}) + job({"/usr/bin/sync", "/etc"})});
}

void Figures::removal() {
  struct Files {
    std::string name;   // how the figure names them
    std::string bytes;  // of each file
  };
  const std::string reference = "rm -rf + sync of /etc ";
  for (const Files& files :
       {Files{"100,000 empty files", "0"}, Files{"100,000 files of 1 KiB", "1024"}}) {
    const std::string what = "\"del-users\", " + files.name + " in 1,000 folders, ";
    Measurement m = removalOf(shm_, runs(11, 3), files.bytes);
    if (files.bytes == "0") report_.noteMemory("del-users", m.a.rssKib, std::nullopt);
    report_.addRatio(what + fileSystemOf(shm_.root()), ms(m.a.ms, 1), reference + ms(m.b.ms, 1), m,
                     1.05);
    m = removalOf(disk_, runs(5, 1), files.bytes);
    report_.addRatio(what + fileSystemOf(diskRoot()), ms(m.a.ms, 0), reference + ms(m.b.ms, 0), m,
                     1.05);
  }
}

void Figures::install() {
  const std::string what =
      "\"users\", 16 MiB, " + fileSystemOf(disk_.host("/tmp")) + " to " + fileSystemOf(diskRoot());
  // The largest user list the helper takes. Each run starts with nothing of the last one still
  // to be written out.
  Pairing p{
      .runs = runs(11, 3),
      .warmup = 1,
      .prep = job({"/usr/bin/sync", "-f", "/etc"}) +
              job({kPrepare, "file", e2e::kStagedUserList, "16777216", std::to_string(e2e::kUser)}),
      .checkA = {steps::expectFiles({{e2e::kUserList, steps::ExpectedFile::State::nonEmpty},
                                     {e2e::kStagedUserList, kAbsent}})},
      .a = job({kHelper, "users"})};
  const Job copy = job({"/usr/bin/cp", e2e::kStagedUserList, "/etc/ppp/users.plist.new"});
  const Job replace = job({"/usr/bin/mv", "-f", "/etc/ppp/users.plist.new", e2e::kUserList});
  p.b = copy + replace;
  Measurement m = disk_.pair(p);
  report_.noteMemory("users (16 MiB)", m.a.rssKib, std::nullopt);
  report_.addRatio(what, ms(m.a.ms, 1), "cp + mv, not durable " + ms(m.b.ms, 1), m);
  // The helper's install is durable (the file and its folder are synced before it ends); the
  // fair reference is too.
  p.b = copy + job({"/usr/bin/sync", "/etc/ppp/users.plist.new"}) + replace +
        job({"/usr/bin/sync", e2e::kPppDir});
  m = disk_.pair(p);
  report_.addRatio(what, ms(m.a.ms, 1),
                   "cp + sync (fsync) + mv + sync of the folder " + ms(m.b.ms, 1), m, 1.1);
}

std::string Figures::machine() {
  return machineDescription() + "; scratch roots on " + fileSystemOf(diskRoot()) + " (" +
         deviceOf(diskRoot()) + ") and on " + fileSystemOf(shm_.root());
}

struct Figure {
  std::string_view name;
  void (Figures::*measure)();
};
// Each starts on a settled disk; the figures that write much come last.
constexpr Figure kFigures[] = {
    {"cold", &Figures::cold},       {"log", &Figures::log},
    {"cgroup", &Figures::cgroup},   {"keychain", &Figures::keychain},
    {"server", &Figures::server},   {"enrolment", &Figures::enrolment},
    {"memory", &Figures::memory},   {"lists", &Figures::lists},
    {"removal", &Figures::removal}, {"install", &Figures::install},
};

std::optional<Settings> parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--quick") {
      s.quick = true;
    } else if ((arg == "--only" || arg == "--json") && i + 1 < argc) {
      (arg == "--only" ? s.only : s.jsonFile) = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  bool known = s.only.empty();
  for (const Figure& f : kFigures) known = known || f.name == s.only;
  if (!known) return std::nullopt;
  return s;
}

int run(const Settings& settings) {
  Figures figures(settings.quick);
  for (const Figure& f : kFigures) {
    if (!settings.only.empty() && f.name != settings.only) continue;
    (void)std::fprintf(stderr, "measuring: %.*s\n", static_cast<int>(f.name.size()), f.name.data());
    settleDisk(figures.diskRoot());
    (figures.*f.measure)();
  }
  figures.report().addPeakMemory(settings.only.empty());
  const std::string machine = figures.machine();
  figures.report().printTable(stdout, machine);
  if (!settings.jsonFile.empty()) {
    std::ofstream out(settings.jsonFile);
    out << figures.report().json(machine).dump(2) << '\n';
    if (!out.good()) {
      (void)std::fprintf(stderr, "quon-bench: cannot write %s\n", settings.jsonFile.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  const std::optional<bench::Settings> settings = bench::parse(argc, argv);
  if (!settings) {
    (void)std::fputs(
        "usage: quon-bench [--quick] [--only cold|log|cgroup|keychain|server|enrolment|memory|"
        "lists|removal|install] [--json FILE]\n",
        stderr);
    return 2;
  }
  if (const auto reason = e2e::sandboxUnavailable()) {
    (void)std::fprintf(stderr, "quon-bench: %s\n", reason->c_str());
    return 1;
  }
  // The sandbox library and the JSON reader report failures as exceptions: one ends the run,
  // and the scratch roots are removed on the way out.
  try {
    return bench::run(*settings);
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "quon-bench: %s\n", e.what());
    return 1;
  }
}
