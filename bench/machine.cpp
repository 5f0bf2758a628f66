#include "machine.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sandbox.h"

namespace bench {
namespace {

// What a host program prints; empty when it cannot run or fails.
std::string capture(const std::vector<std::string>& argv) {
  try {
    const e2e::RunResult r = e2e::runOnHost(argv, std::chrono::seconds(30));
    return r.status == 0 ? r.log : "";
  } catch (const std::runtime_error&) {
    return "";
  }
}

std::string trimmed(std::string s) {
  // For blank text find_first_not_of gives npos and everything is erased; below, npos + 1 wraps to
  // 0, which is valid on the empty string.
  s.erase(0, s.find_first_not_of(" \t\n"));
  s.erase(s.find_last_not_of(" \t\n") + 1);
  return s;
}

// The value of the line "NAME: value" (or "NAME<tabs>: value") of a listing.
std::string field(const std::string& listing, const std::string& name) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    // Only the first colon splits the line, so a value may contain colons. The name must match
    // whole, after its padding is trimmed.
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && trimmed(line.substr(0, colon)) == name) {
      return trimmed(line.substr(colon + 1));
    }
  }
  return "";
}

// df's one column for a path: its last line.
std::string dfColumn(const std::string& column, const std::string& path) {
  const std::string out = trimmed(capture({"df", "--output=" + column, path}));
  // "Type\next4" gives "ext4". Without a newline, rfind's npos + 1 wraps to 0 and the whole text
  // is kept.
  return trimmed(out.substr(out.rfind('\n') + 1));
}

// How long a 4 KiB write and its fsync take in a new file at `path` (then removed).
std::optional<double> fsyncMs(const std::string& path) {
  const std::string block(4096, 'x');
  // The clock starts before the open, so creating the file is counted; closing and removing it are
  // not.
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  const bool ok = ::write(fd, block.data(), block.size()) == 4096 && ::fsync(fd) == 0;
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  (void)::unlink(path.c_str());
  if (!ok) return std::nullopt;
  return took.count();
}

}  // namespace

std::string fileSystemOf(const std::string& path) { return dfColumn("fstype", path); }
std::string deviceOf(const std::string& path) { return dfColumn("source", path); }

std::string machineDescription() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // Counts the CPUs this process may run on, which can be fewer than the machine has; 0 means the
  // query failed.
  const int count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::ostringstream text;
  text << cpuinfo.rdbuf();
  const std::string hypervisor = field(capture({"lscpu"}), "Hypervisor vendor");
  utsname kernel{};
  (void)::uname(&kernel);
  std::string out = std::to_string(count) + " CPUs, " + field(text.str(), "model name");
  if (!hypervisor.empty()) out += " (" + hypervisor + " guest)";
  return out + ", Linux " + kernel.release;
}

// Returns normally even if the disk never settles: after 600 probes, with at most about 60 s of
// sleeping between them, the measurement goes ahead.
void settleDisk(const std::string& dir) {
  ::sync();
  // Five quick fsyncs in a row: the write-out of earlier figures is over.
  for (int i = 0, quick = 0; i < 600 && quick < 5; ++i) {
    const std::optional<double> ms = fsyncMs(dir + "/fsync-probe");
    if (!ms) throw std::runtime_error("fsync probe in " + dir + ": " + std::strerror(errno));
    // One slow probe restarts the count: 0.4, 0.6 and 3 ms leave quick at 0, and five fast ones in
    // a row are needed again.
    if (*ms < 1) {
      ++quick;
    } else {
      quick = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

}  // namespace bench
