// The end-to-end sandbox: each run of the real helper happens in a fresh bubblewrap sandbox
// over a scratch root of its own, so that nothing outside the scratch root is ever written.
//
// Inside, /Library, /etc, /tmp, /var, /System, /run, /bin and /opt are folders of the scratch
// root; /usr is the host's, read-only, with recording stand-ins bound over /usr/sbin/sysctl and
// /usr/bin/killall, and /bin/launchctl one as well. Every run has new network and pid
// namespaces, so ip_forward is the sandbox's own. The helper runs as /opt/quon/quon-helper with
// the real uid of the front-end's user and effective uid 0, as the front-end starts it.
//
// With Options::emptyRoot the scratch root itself is "/", holding only what a new Debian has
// (no /Library, /System or /var/db), with the host's /usr read-only over it: whatever the
// helper makes anywhere lands in the scratch root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "paths.h"
#include "steps.h"
#include "test_files.h"

namespace e2e {

// Accounts of the sandbox's /etc/passwd.
inline constexpr uid_t kUser = 1000;       // "alice", the front-end's user
inline constexpr uid_t kOtherUser = 1001;  // "mallory", a third user
// "_quonparse", the parse child's user and group, as the package makes them.
inline constexpr uid_t kParseUser = 998;
// The ids the front-end starts the helper with: its user's real uid, effective uid 0.
inline const steps::Ids kFrontEnd{kUser, 0, 0, {}};

// The sanitizers' settings (ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS) of the test process
// reach every sandbox, so a sanitized helper reports under the same rules as the tests.
//
// Where the project's build put its programs; set by CMake, overridable with QUON_HELPER.
std::string helperBinary();
std::string stubToolBinary();
using testing_support::fixturesDir;  // tests/fixtures/real

// Whether the sandbox can run here (root, bubblewrap present); the reason when not.
std::optional<std::string> sandboxUnavailable();

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  bool timedOut = false;
  std::string out;        // what the helper wrote to standard output
  std::string err;        // ... and to standard error
  std::string ipForward;  // /proc/sys/net/ipv4/ip_forward right after the run
  std::string log;        // what the sandbox itself printed (for failure messages)
  // Every step of the run (the options' before and after among them), as quon-steps found
  // them; the program run has the name kRunStep.
  std::vector<steps::StepResult> steps;
};

// A step that sets the sandbox's own ip_forward ("0" or "1").
inline steps::Step ipForwardAt(const std::string& value) {
  return steps::writeFile("/proc/sys/net/ipv4/ip_forward", value + "\n");
}

// The name of the step that runs the helper (or the program of Sandbox::runStep).
inline constexpr const char* kRunStep = "run";

struct RunOptions {
  uid_t realUid = kUser;
  uid_t effectiveUid = 0;
  // Real and effective gid of the helper, as a set-user-id start leaves the caller's; none:
  // root's.
  std::optional<gid_t> gid;
  // Its supplementary groups; none: cleared.
  std::vector<gid_t> groups;
  // Steps run inside the sandbox before the helper (as root, unless a step says otherwise)...
  steps::Steps before;
  steps::Steps after;  // ... and after it and its children ended. A failed step that may not
                       // fail ends the run, and the test with an exception.
  // A hostile caller's shell settings, run in a shell of the helper's own just before the
  // helper is executed ("ulimit", "umask", "exec 3<>file", "trap"...): only for the tests
  // whose subject they are.
  std::string prefix;
  std::vector<std::string> env;           // NAME=VALUE added to the helper's environment
  std::vector<std::string> settleExcept;  // process names the end-of-run wait ignores
  std::chrono::seconds timeout{60};
  std::vector<std::string> bwrapArgs;  // extra bubblewrap arguments (mounts and the like)
  // Words put before the helper's command line, run as root (a tracer such as
  // "strace -o /dev/null -e inject=..."); the identity change of realUid/effectiveUid
  // comes after them, so the helper itself is what they start.
  std::vector<std::string> wrapper;
};

// One start of a recording stand-in.
struct ToolCall {
  std::string program;            // argv[0]
  std::vector<std::string> args;  // argv[1..]
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  std::string groups;   // supplementary groups, comma-separated
  int64_t ns = 0;       // CLOCK_MONOTONIC at the start
  int64_t rt = 0;       // CLOCK_REALTIME at the start, to compare with file times
  std::string fds;      // open descriptors, comma-separated
  std::string sigblk;   // blocked signals, hex
  std::string sigign;   // ignored signals, hex
  std::string seccomp;  // its seccomp mode: "0" when no filter holds it
  std::string ld;       // names of LD_* variables it saw
  std::string cwd;
};

class Sandbox {
 public:
  struct Options {
    bool wheelGroup = true;     // whether /etc/group has "wheel"
    bool tmpOnOtherFs = false;  // /tmp on a tmpfs, the destinations on disk
    std::string parentDir{};    // where the scratch root is made; empty: the temporary folder
    bool emptyRoot = false;     // the scratch root is "/", as on a new Debian
  };
  Sandbox();
  explicit Sandbox(Options options);
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox();

  // The host path of a path inside the sandbox.
  [[nodiscard]] std::string host(std::string_view inside) const;
  [[nodiscard]] const std::string& root() const { return root_; }

  // Runs the helper with these arguments (after the program path).
  RunResult run(const std::vector<std::string>& args, const RunOptions& options = {});
  // Runs one step inside the sandbox in the helper's place, with the options' steps around
  // it; its standard output and error are the result's, unless the step sends them elsewhere.
  RunResult runStep(steps::Step step, const RunOptions& options = {});
  // Runs a shell script inside the sandbox, as root unless `asUid` is given: for the tests
  // whose subject is what a shell does.
  RunResult shell(const std::string& script, std::optional<uid_t> asUid = std::nullopt,
                  const RunOptions& options = {});

  // The stand-ins' records, in the order they were written; clearToolCalls() forgets them.
  [[nodiscard]] std::vector<ToolCall> toolCalls() const;
  void clearToolCalls();

  // Host-side helpers on paths inside the sandbox. write() makes missing parent folders.
  void write(std::string_view inside, std::string_view content, mode_t mode = 0644, uid_t uid = 0,
             gid_t gid = 0);
  [[nodiscard]] std::optional<std::string> read(std::string_view inside) const;
  [[nodiscard]] bool exists(std::string_view inside) const;  // links not followed
  void mkdir(std::string_view inside, mode_t mode = 0755, uid_t uid = 0, gid_t gid = 0);
  void symlink(std::string_view target, std::string_view inside);
  void copyFixture(std::string_view fixture, std::string_view inside, mode_t mode = 0644,
                   uid_t uid = 0, gid_t gid = 0);  // fixture relative to fixturesDir()

 private:
  RunResult execute(steps::Step run, const RunOptions& options);
  void makeSystemFolders();
  void makeEmptyRoot();
  Options options_;
  std::string root_;
  std::string tmpDir_;  // the folder bound at /tmp
};

// Runs a program on the host, outside any sandbox, within the timeout; what it printed (its
// standard output and error) is in `log`. For what a test sets up around a sandbox (a loop
// device and its mount), never for the helper.
RunResult runOnHost(const std::vector<std::string>& argv,
                    std::chrono::seconds timeout = std::chrono::seconds(60));

// "uid:gid mode" of a host path (links not followed), e.g. "0:0 0600"; empty when missing.
std::string ownerAndMode(const std::string& hostPath);

}  // namespace e2e
