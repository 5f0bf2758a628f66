// A run as data: a list of steps, each a program with its argv, the ids it runs as, its
// standard input and output, and the files it is expected to leave. The tests' sandbox
// (quon-steps inside it) and the benchmarks' runner (quon-bench-run) perform steps with the
// same code (step_exec.h); where steps cross into a process they travel as JSON
// (steps_json.h). No step goes through a shell, unless its program is one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace steps {

// Real uid, effective (and saved) uid, real, effective and saved gid, supplementary groups
// (none: cleared). The identity a set-user-id start leaves is {caller, 0, caller's gid}.
struct Ids {
  uid_t uid = 0;
  uid_t euid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// An ordinary user: every id `uid`, its own group, no supplementary groups.
inline Ids user(uid_t uid) { return {uid, uid, uid, {}}; }

// A file as it must be once the step has ended.
struct ExpectedFile {
  enum class State { absent, present, nonEmpty };
  std::string path;
  State state = State::present;
};

struct Step {
  std::string name;                  // to find its result, and for `await`
  std::vector<std::string> argv;     // empty: no program, only the waits and the expected files
  std::optional<Ids> ids;            // none: the runner's own
  std::optional<std::string> input;  // the bytes on standard input; none: /dev/null
  std::string out;                   // standard output into this file (made or emptied);
  std::string err;                   // likewise standard error; empty: /dev/null
  bool errToOut = false;             // standard error where standard output goes
  std::vector<std::string> env;      // NAME=VALUE, over the runner's own environment
  // Its standard output is the next step's standard input; the two run together and the
  // pair ends when both have.
  bool intoNext = false;
  bool background = false;  // the next step starts at once; a later `await` waits for it
  std::string await;        // first wait for the background steps of this name to end
  // First end the background steps of this name (SIGKILL): a racer that has done its part. Their
  // status is kept, but fails nothing.
  std::string stop;
  // The started program's pid is written here (decimal, a line end) before the next step
  // starts, for a program of a later step that acts on it.
  std::string pidFile;
  std::string waitFor;  // first wait (up to 10 s) until this path exists
  // A FIFO the started program blocks on (opening it to read) before its program is executed,
  // so that steps started one after another can begin together: a later step opens it to
  // write (writeFile) and lets every one waiting there go at once.
  std::string gate;
  bool mayFail = false;                // a status other than 0 does not end the run
  std::vector<ExpectedFile> expected;  // whatever its status: one that is not so ends the run
};

using Steps = std::vector<Step>;

// What one step did.
struct StepResult {
  std::string name;
  // The exit status, or 128 + the signal that ended it; 127: it could not be started; 0 for
  // a step without a program. An expected file that is not so makes a 0 into 1.
  int status = -1;
  std::string failure;  // why it failed, where the runner knows more than the status
  double ms = 0;        // from its start to its end
  double cpuMs = 0;     // user and system time, with the children it waited for
  long rssKib = 0;      // peak resident memory
};

// The result of the step of that name, the last one; none when no step had it.
const StepResult* find(const std::vector<StepResult>& results, const std::string& name);

// Common steps: a program with its argv; a program run as `ids`; a file of these bytes
// (written by cat, as `ids` where given); a shell script, for a caller whose subject is the
// shell itself.
Step program(std::vector<std::string> argv);
Step programAs(const Ids& ids, std::vector<std::string> argv);
Step writeFile(std::string path, std::string bytes);
Step shell(std::string script);

// A step that only checks files.
Step expectFiles(std::vector<ExpectedFile> files);

}  // namespace steps
