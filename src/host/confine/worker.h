// Commands that start tools, split in two: an unconfined parent that only pauses, starts the
// tools and waits, so that no tool inherits a restriction; and a confined worker, forked first,
// that reads and changes files and asks the parent for each tool in its turn.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <span>

#include "host/confine/path_rules.h"

namespace host {

// A tool the parent starts when the worker asks for it: after a pause, with fixed arguments
// (the unused ones null), left running and never waited for.
struct ToolStep {
  unsigned pauseSeconds;
  const char* program;
  std::array<const char*, 3> args;
};

// What becomes of a change of files when there is no worker to make it.
enum class WithoutWorker {
  skip,      // left undone: a list is rewritten by a confined process or not at all
  inParent,  // made by the parent itself (a kernel switch, say)
};

// The steps of a split command, as its body takes them.
class SplitSteps {
 public:
  SplitSteps() = default;
  SplitSteps(const SplitSteps&) = delete;
  SplitSteps& operator=(const SplitSteps&) = delete;
  virtual ~SplitSteps() = default;

  // Takes tool step `index` of the command's table; returns once the tool has been started.
  virtual void tool(std::size_t index) = 0;
  // Makes a change of files: in the worker, or as `without` says where there is none.
  virtual void change(WithoutWorker without, const std::function<void()>& make) = 0;
};

// Runs `body` in a worker forked now, while the process is small, and confined to `rights`
// (Landlock) and the worker's system calls (seccomp); this process takes the steps of `tools`
// the worker asks for, each at most once and in the table's order, and returns once the worker
// has ended. The parent reads nothing of the worker's but one byte a step.
// Where no worker can be made, or it ends before it is done or asks out of order, the body
// runs again here: the steps taken stay taken, the others follow in the body's order, and each
// change is made or left as its WithoutWorker says. Best effort like the other commands: a
// restriction the kernel refuses is logged and the worker goes on without it.
void runSplit(const PathRights& rights, std::span<const ToolStep> tools,
              const std::function<void(SplitSteps&)>& body);

}  // namespace host
