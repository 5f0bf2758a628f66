// Runs of the helper under a tracer that follows the helper and the processes it forks.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sandbox.h"

namespace e2e {

// Puts `tracer` (a command line to which the helper's is appended) after the front-end's
// identity change instead of before it: the tracer then starts the helper itself, so the only
// program it sees exec'd from the start is the helper, and a tracer that lets go of every
// later exec (strace -b execve) follows nothing but the helper and what it forks. strace opens
// its output file as the real user. The sanitizers' leak check cannot run under a tracer.
inline RunOptions underTracer(const std::vector<std::string>& tracer, RunOptions o) {
  std::vector<std::string> wrapper = {"setpriv", "--ruid=" + std::to_string(o.realUid),
                                      "--euid=" + std::to_string(o.effectiveUid), "--clear-groups"};
  if (o.gid) {
    wrapper.push_back("--rgid=" + std::to_string(*o.gid));
    wrapper.push_back("--egid=" + std::to_string(*o.gid));
  }
  wrapper.insert(wrapper.end(), tracer.begin(), tracer.end());
  o.wrapper = std::move(wrapper);
  o.realUid = 0;
  o.effectiveUid = 0;
  o.gid.reset();
  o.env.emplace_back("LSAN_OPTIONS=detect_leaks=0");
  return o;
}

// Whether a traced call changes the file system. strace writes "PID  name(arguments) = ...".
inline bool changesFiles(const std::string& line) {
  const std::size_t open = line.find('(');
  if (open == std::string::npos) return false;
  const std::size_t start = line.find_first_not_of(' ', line.find(' '));
  const std::string name = line.substr(start, open - start);
  for (const char* call : {"mkdir",    "mkdirat",   "unlink",    "unlinkat", "rmdir",   "rename",
                           "renameat", "renameat2", "link",      "linkat",   "symlink", "symlinkat",
                           "chmod",    "fchmod",    "fchmodat",  "chown",    "fchown",  "lchown",
                           "fchownat", "truncate",  "ftruncate", "mknod",    "mknodat"}) {
    if (name == call) return true;
  }
  if (name == "open" || name == "openat" || name == "openat2" || name == "creat") {
    for (const char* flag : {"O_CREAT", "O_WRONLY", "O_RDWR", "O_TRUNC"}) {
      if (line.find(flag) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace e2e
