#include "scratch_cgroup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

// The first cgroup2 mount of the host that shows the whole hierarchy.
std::optional<std::string> hostHierarchy() {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string word; fields >> word;) f.push_back(word);
    for (std::size_t i = 6; i + 1 < f.size(); ++i) {
      if (f[i] == "-" && f[i + 1] == "cgroup2" && f[3] == "/") return f[4];
    }
  }
  return std::nullopt;
}

}  // namespace

ScratchCgroup::ScratchCgroup(const std::string& name, uid_t owner) {
  const std::optional<std::string> hierarchy = hostHierarchy();
  if (!hierarchy) {
    skipReason_ = "no cgroup2 hierarchy is mounted";
    return;
  }
  hierarchy_ = *hierarchy;
  helperCgroupExisted_ = std::filesystem::exists(hierarchy_ + "/quon-helper");
  const std::string path = hierarchy_ + "/" + name + "-" + std::to_string(::getpid());
  if (::mkdir(path.c_str(), 0755) != 0) {
    skipReason_ = "cgroup2 at " + hierarchy_ + " is not writable: " + std::strerror(errno);
    return;
  }
  path_ = path;
  if (owner == 0) return;
  for (const char* file : {"", "/cgroup.procs", "/cgroup.subtree_control", "/cgroup.threads"}) {
    if (::chown((path_ + file).c_str(), owner, owner) != 0) skipReason_ = "chown failed";
  }
}

ScratchCgroup::~ScratchCgroup() {
  if (!path_.empty()) {
    std::ofstream(path_ + "/cgroup.kill") << "1";
    for (int i = 0; i < 500 && !emptied(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ignored)) {
      if (entry.is_directory()) (void)::rmdir(entry.path().c_str());
    }
    (void)::rmdir(path_.c_str());
  }
  if (!hierarchy_.empty() && !helperCgroupExisted_) {
    (void)::rmdir((hierarchy_ + "/quon-helper").c_str());
  }
}

bool ScratchCgroup::emptied() const {
  std::ifstream events(path_ + "/cgroup.events");
  for (std::string line; std::getline(events, line);) {
    if (line == "populated 0") return true;
  }
  return false;
}

RunOptions withCgroupHierarchy(const std::string& hierarchy, bool readOnly,
                               const std::vector<std::string>& writable) {
  RunOptions o;
  std::string above;
  for (const auto& part : std::filesystem::path(hierarchy).parent_path()) {
    if (part == "/") continue;
    above += "/" + part.string();
    o.bwrapArgs.insert(o.bwrapArgs.end(), {"--perms", "0755", "--dir", above});
  }
  o.bwrapArgs.insert(o.bwrapArgs.end(), {readOnly ? "--ro-bind" : "--bind", hierarchy, hierarchy});
  for (const std::string& path : writable) {
    o.bwrapArgs.insert(o.bwrapArgs.end(), {"--bind", path, path});
  }
  return o;
}

}  // namespace e2e
