#include "sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "record_escape.h"
#include "shell_quote.h"
#include "steps_json.h"

extern char** environ;

namespace e2e {
namespace fs = std::filesystem;
namespace {

constexpr const char* kPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// A variable set to the empty string counts as unset.
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// The message takes its reason from errno, so the failing call has to come directly before.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("sandbox: " + what + ": " + std::strerror(errno));
}

// Missing parents are created too, but the owner and mode apply to the last folder alone. The
// chmod makes the mode exact whatever the umask.
void makeDir(const std::string& path, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
  fs::create_directories(path);
  check(::chown(path.c_str(), uid, gid) == 0, "chown " + path);
  check(::chmod(path.c_str(), mode) == 0, "chmod " + path);
}

void writeFile(const std::string& path, std::string_view content, mode_t mode, uid_t uid,
               gid_t gid) {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    check(out.good(), "write " + path);
  }
  // Owner first, then mode, because a change of owner can clear the set-user-ID and set-group-ID
  // bits.
  check(::chown(path.c_str(), uid, gid) == 0, "chown " + path);
  check(::chmod(path.c_str(), mode) == 0, "chmod " + path);
}

using record_escape::unescape;
using testing_support::readFile;

// Runs argv, collecting what it prints, within the timeout.
RunResult spawnAndWait(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  RunResult result;
  int pipeFds[2];
  // With O_CLOEXEC the child keeps just the copies on descriptors 1 and 2, so end of file comes
  // once it and whatever inherited those copies have closed them.
  check(::pipe2(pipeFds, O_CLOEXEC) == 0, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    // posix_spawnp returns its error and need not set errno, which check() reads.
    errno = rc;
    check(false, "spawn " + argv[0]);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is recomputed on each pass, so a program that keeps printing cannot stretch
    // the timeout.
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that ran out of time goes round once more and ends at the deadline test above.
    if (ready <= 0) continue;
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.log.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is reported as a shell would: SIGKILL, signal 9, gives 137. The wait above
  // also reaps a child killed at the timeout.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace

RunResult runOnHost(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  return spawnAndWait(argv, timeout);
}

// QUON_HELPER in the environment runs the tests against another build of the helper.
std::string helperBinary() { return envOr("QUON_HELPER", QUON_HELPER_BINARY); }
std::string stubToolBinary() { return QUON_STUB_TOOL_BINARY; }

std::optional<std::string> sandboxUnavailable() {
  if (::geteuid() != 0) return "the end-to-end sandbox needs root";
  if (::access("/usr/bin/bwrap", X_OK) != 0) return "bubblewrap (/usr/bin/bwrap) is not installed";
  return std::nullopt;
}

Sandbox::Sandbox() : Sandbox(Options{}) {}

Sandbox::Sandbox(Options options) : options_(std::move(options)) {
  const fs::path parent =
      options_.parentDir.empty() ? fs::temp_directory_path() : fs::path(options_.parentDir);
  std::string pattern = (parent / "quon-sandbox.XXXXXX").string();
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  root_ = pattern;
  makeDir(root_, 0755);
  if (options_.emptyRoot) {
    makeEmptyRoot();
  } else {
    makeSystemFolders();
  }
  makeDir(root_ + "/run", 0755);
  makeDir(root_ + kTestState, 0777);
  if (options_.tmpOnOtherFs) {
    std::string shm = "/dev/shm/quon-tmp.XXXXXX";
    check(::mkdtemp(shm.data()) != nullptr, "mkdtemp in /dev/shm");
    tmpDir_ = shm;
  } else {
    tmpDir_ = root_ + "/tmp";
  }
  makeDir(tmpDir_, 01777);

  writeFile(root_ + "/etc/passwd",
            "root:x:0:0:root:/root:/bin/sh\n"
            "alice:x:1000:1000:Alice:/nonexistent:/bin/sh\n"
            "mallory:x:1001:1001:Mallory:/nonexistent:/bin/sh\n"
            "_quonparse:x:" +
                std::to_string(kParseUser) + ":" + std::to_string(kParseUser) +
                "::/nonexistent:/usr/sbin/nologin\n",
            0644, 0, 0);
  writeFile(root_ + "/etc/group",
            std::string("root:x:0:\n") + (options_.wheelGroup ? "wheel:x:10:root\n" : "") +
                "alice:x:1000:\nmallory:x:1001:\n_quonparse:x:" + std::to_string(kParseUser) +
                ":\n",
            0644, 0, 0);
  writeFile(root_ + "/etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\n", 0644, 0,
            0);
  if (fs::exists("/etc/ld.so.cache")) fs::copy_file("/etc/ld.so.cache", root_ + "/etc/ld.so.cache");

  fs::create_symlink("/usr/bin/dash", root_ + "/bin/sh");
  for (const char* name : {"/bin/launchctl", kStubInside}) {
    fs::copy_file(stubToolBinary(), root_ + name);
    check(::chmod((root_ + name).c_str(), 0755) == 0, "chmod stub");
  }
  fs::copy_file(QUON_STEPS_BINARY, root_ + kStepsInside);
  check(::chmod((root_ + kStepsInside).c_str(), 0755) == 0, "chmod steps");
  fs::copy_file(helperBinary(), root_ + kHelperInside);
  check(::chmod((root_ + kHelperInside).c_str(), 0755) == 0, "chmod helper");
}

// execute() binds the top folders of these paths, and bwrap needs each source to exist. Parents
// come along, so "/var/db" also provides "/var".
void Sandbox::makeSystemFolders() {
  for (const char* dir : {"/Library/LaunchDaemons", "/Library/Preferences/SystemConfiguration",
                          "/Library/Application Support", "/Library/Keychains", "/var/db",
                          "/System/Library/CoreServices", "/bin", "/opt/quon", "/etc"}) {
    makeDir(root_ + dir, 0755);
  }
}

// What a new Debian has at the top, the mount points of /usr, /proc and /dev, and the sandbox's
// own /bin (for the stand-ins) and /opt/quon (for the helper).
void Sandbox::makeEmptyRoot() {
  for (const char* dir : {"/bin", "/opt/quon", "/etc", "/var/lib", "/var/log", "/var/cache",
                          "/home", "/srv", "/mnt", "/media", "/usr", "/proc", "/dev"}) {
    makeDir(root_ + dir, 0755);
  }
  makeDir(root_ + "/root", 0700);
  makeDir(root_ + "/var/tmp", 01777);
  // The targets are relative, "usr/lib" for "/lib", so they resolve under the sandbox's root and
  // not the host's.
  for (const char* link : {"lib", "lib64", "sbin"}) {
    fs::create_symlink(std::string("usr/") + link, root_ + "/" + link);
  }
}

Sandbox::~Sandbox() {
  // With QUON_KEEP_SANDBOX set, to whatever value, the tree stays for inspection.
  if (std::getenv("QUON_KEEP_SANDBOX") != nullptr) return;
  std::error_code ignored;
  fs::remove_all(root_, ignored);
  // In this layout tmpDir_ lies outside root_, so removing root_ does not reach it. Errors are
  // dropped because a destructor must not throw.
  if (options_.tmpOnOtherFs) fs::remove_all(tmpDir_, ignored);
}

std::string Sandbox::host(std::string_view inside) const {
  // The trailing slash in the test keeps a name such as "/tmpfoo" under root_. Dropping four
  // characters turns "/tmp/users.plist" into tmpDir_ + "/users.plist".
  if (inside == "/tmp" || inside.starts_with("/tmp/")) {
    return tmpDir_ + std::string(inside.substr(4));
  }
  return root_ + std::string(inside);
}

namespace {

constexpr const char* kStepsFile = "/run/quon-test/steps.json";
constexpr const char* kResultsFile = "/run/quon-test/results.json";

// The steps that end every run: the wait for what the run left running, so that the
// stand-ins' records are complete, and ip_forward as the run left it.
steps::Steps closingSteps(const RunOptions& options) {
  std::vector<std::string> settle = {kStubInside, "settle"};
  for (const std::string& name : options.settleExcept)
    settle.insert(settle.end(), {"--except", name});
  // Only a wait: what the test checks comes after it, whatever the wait ended with.
  steps::Step wait = steps::program(std::move(settle));
  wait.mayFail = true;
  steps::Step forward = steps::program({"/usr/bin/cat", "/proc/sys/net/ipv4/ip_forward"});
  forward.out = std::string(kTestState) + "/ip_forward";
  return {std::move(wait), std::move(forward)};
}

// setpriv's words for these ids, for a run whose ids change after a wrapper or a shell.
std::vector<std::string> setprivWords(const steps::Ids& ids) {
  std::vector<std::string> words = {"setpriv", "--ruid=" + std::to_string(ids.uid),
                                    "--euid=" + std::to_string(ids.euid)};
  std::string groups;
  for (const gid_t g : ids.groups) groups += (groups.empty() ? "" : ",") + std::to_string(g);
  words.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
  if (ids.gid != 0) {
    words.push_back("--rgid=" + std::to_string(ids.gid));
    words.push_back("--egid=" + std::to_string(ids.gid));
  }
  return words;
}

// The step that starts `program` with `args` as `ids`: directly, or where a wrapper or a
// hostile caller's shell comes first, through them, the ids changing after them. In that
// shell, "$@" is `args`, as a caller's own script would pass them.
steps::Step launch(std::vector<std::string> program, const std::vector<std::string>& args,
                   const std::optional<steps::Ids>& ids, const RunOptions& options) {
  std::vector<std::string> words = options.wrapper;
  if (ids && !(options.wrapper.empty() && options.prefix.empty())) {
    const std::vector<std::string> change = setprivWords(*ids);
    words.insert(words.end(), change.begin(), change.end());
  }
  words.insert(words.end(), program.begin(), program.end());
  steps::Step step;
  if (options.prefix.empty()) {
    words.insert(words.end(), args.begin(), args.end());
    step = steps::program(std::move(words));
    if (options.wrapper.empty()) step.ids = ids;
  } else {
    std::string script = options.prefix + "\nexec";
    for (const std::string& w : words) script += " " + testing_support::shellQuote(w);
    step = steps::program({"/bin/sh", "-c", script + " \"$@\"", "sh"});
    step.argv.insert(step.argv.end(), args.begin(), args.end());
  }
  step.env = options.env;
  return step;
}

}  // namespace

RunResult Sandbox::execute(steps::Step run, const RunOptions& options) {
  for (const char* name : {"out", "err", "ip_forward", "results.json"}) {
    std::error_code ignored;
    fs::remove(host(std::string(kTestState) + "/" + name), ignored);
  }
  run.name = kRunStep;
  if (run.out.empty()) run.out = std::string(kTestState) + "/out";
  if (run.err.empty() && !run.errToOut) run.err = std::string(kTestState) + "/err";
  run.mayFail = true;
  steps::Steps all = options.before;
  all.push_back(std::move(run));
  for (steps::Step& s : closingSteps(options)) all.push_back(std::move(s));
  all.insert(all.end(), options.after.begin(), options.after.end());
  writeFile(host(kStepsFile), steps::toJson(all).dump(), 0644, 0, 0);

  // One row per bubblewrap option: the option, then its operands (none, one or two).
  struct BwrapOption {
    std::string option, first, second;
  };
  std::vector<BwrapOption> table = {
      {"--unshare-net", "", ""},
      {"--unshare-pid", "", ""},
      {"--die-with-parent", "", ""},
  };
  if (options_.emptyRoot) {
    table.insert(table.end(), {{"--bind", root_, "/"}, {"--ro-bind", "/usr", "/usr"}});
    if (options_.tmpOnOtherFs) table.push_back({"--bind", tmpDir_, "/tmp"});
  } else {
    table.insert(table.end(), {
                                  {"--ro-bind", "/usr", "/usr"},
                                  {"--symlink", "usr/lib", "/lib"},
                                  {"--symlink", "usr/lib64", "/lib64"},
                                  {"--symlink", "usr/sbin", "/sbin"},
                                  {"--bind", root_ + "/bin", "/bin"},
                                  {"--bind", root_ + "/etc", "/etc"},
                                  {"--bind", root_ + "/Library", "/Library"},
                                  {"--bind", root_ + "/var", "/var"},
                                  {"--bind", root_ + "/System", "/System"},
                                  {"--bind", root_ + "/run", "/run"},
                                  {"--bind", tmpDir_, "/tmp"},
                                  {"--bind", root_ + "/opt", "/opt"},
                              });
  }
  table.insert(table.end(), {
                                {"--ro-bind", stubToolBinary(), "/usr/sbin/sysctl"},
                                {"--ro-bind", stubToolBinary(), "/usr/bin/killall"},
                                {"--proc", "/proc", ""},
                                {"--dev", "/dev", ""},
                                {"--chdir", "/", ""},
                                {"--clearenv", "", ""},
                                {"--setenv", "PATH", kPath},
                            });
  std::vector<std::string> argv = {"bwrap"};
  for (const BwrapOption& o : table) {
    argv.push_back(o.option);
    if (!o.first.empty()) argv.push_back(o.first);
    if (!o.second.empty()) argv.push_back(o.second);
  }
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) argv.insert(argv.end(), {"--setenv", name, value});
  }
  argv.insert(argv.end(), options.bwrapArgs.begin(), options.bwrapArgs.end());
  argv.insert(argv.end(), {"--", kStepsInside, kStepsFile, kResultsFile});

  RunResult result = spawnAndWait(argv, options.timeout);
  const std::string results = readFile(host(kResultsFile));
  if (!results.empty()) result.steps = steps::resultsFromJson(nlohmann::json::parse(results));
  if (!result.timedOut && result.status == 1) {
    throw std::runtime_error("sandbox: a step failed\n" + result.log);
  }
  const steps::StepResult* main = steps::find(result.steps, kRunStep);
  result.status = !result.timedOut && main != nullptr ? main->status : -1;
  const std::string state = host(kTestState);
  result.out = readFile(state + "/out");
  result.err = readFile(state + "/err");
  result.ipForward = readFile(state + "/ip_forward");
  while (!result.ipForward.empty() && result.ipForward.back() == '\n') result.ipForward.pop_back();
  return result;
}

RunResult Sandbox::run(const std::vector<std::string>& args, const RunOptions& options) {
  std::optional<steps::Ids> ids;
  if (options.realUid != 0 || options.effectiveUid != 0 || options.gid || !options.groups.empty()) {
    ids =
        steps::Ids{options.realUid, options.effectiveUid, options.gid.value_or(0), options.groups};
  }
  return execute(launch({kHelperInside}, args, ids, options), options);
}

RunResult Sandbox::runStep(steps::Step step, const RunOptions& options) {
  return execute(std::move(step), options);
}

RunResult Sandbox::shell(const std::string& script, std::optional<uid_t> asUid,
                         const RunOptions& options) {
  std::optional<steps::Ids> ids;
  if (asUid) ids = steps::user(*asUid);
  return execute(launch({"/bin/sh", "-c", script}, {}, ids, options), options);
}

std::vector<ToolCall> Sandbox::toolCalls() const {
  std::vector<ToolCall> calls;
  std::istringstream lines(readFile(host(kToolsLog)));
  std::string line;
  while (std::getline(lines, line)) {
    ToolCall call;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '\t')) {
      const std::size_t eq = field.find('=');
      const std::string key = field.substr(0, eq);
      const std::string value = unescape(field.substr(eq + 1));
      if (key == "t")
        call.ns = std::stoll(value);
      else if (key == "rt")
        call.rt = std::stoll(value);
      else if (key == "ruid")
        call.ruid = static_cast<uid_t>(std::stoul(value));
      else if (key == "euid")
        call.euid = static_cast<uid_t>(std::stoul(value));
      else if (key == "suid")
        call.suid = static_cast<uid_t>(std::stoul(value));
      else if (key == "rgid")
        call.rgid = static_cast<gid_t>(std::stoul(value));
      else if (key == "egid")
        call.egid = static_cast<gid_t>(std::stoul(value));
      else if (key == "sgid")
        call.sgid = static_cast<gid_t>(std::stoul(value));
      else if (key == "groups")
        call.groups = value;
      else if (key == "fds")
        call.fds = value;
      else if (key == "sigblk")
        call.sigblk = value;
      else if (key == "sigign")
        call.sigign = value;
      else if (key == "seccomp")
        call.seccomp = value;
      else if (key == "ld")
        call.ld = value;
      else if (key == "cwd")
        call.cwd = value;
      else if (key == "prog")
        call.program = value;
      else if (key == "arg")
        call.args.push_back(value);
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

// execute() leaves this log alone, so a test that wants the calls of one run clears it beforehand.
void Sandbox::clearToolCalls() {
  std::error_code ignored;
  fs::remove(host(kToolsLog), ignored);
}

void Sandbox::write(std::string_view inside, std::string_view content, mode_t mode, uid_t uid,
                    gid_t gid) {
  writeFile(host(inside), content, mode, uid, gid);
}

std::optional<std::string> Sandbox::read(std::string_view inside) const {
  const std::string path = host(inside);
  struct stat st {};
  // stat follows a symbolic link. A folder or a missing file gives nullopt, which keeps them apart
  // from an empty file.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return readFile(path);
}

bool Sandbox::exists(std::string_view inside) const {
  struct stat st {};
  // lstat looks at the entry itself, so a dangling link exists too.
  return ::lstat(host(inside).c_str(), &st) == 0;
}

void Sandbox::mkdir(std::string_view inside, mode_t mode, uid_t uid, gid_t gid) {
  makeDir(host(inside), mode, uid, gid);
}

// The target is stored as given and need not exist.
void Sandbox::symlink(std::string_view target, std::string_view inside) {
  fs::create_directories(fs::path(host(inside)).parent_path());
  fs::create_symlink(std::string(target), host(inside));
}

void Sandbox::copyFixture(std::string_view fixture, std::string_view inside, mode_t mode, uid_t uid,
                          gid_t gid) {
  // The bytes are written anew, so owner and mode come from the arguments and not from the
  // fixture.
  writeFile(host(inside), testing_support::fixtureBytes(std::string(fixture)), mode, uid, gid);
}

// Gives "0:0 0644" for a root-owned file, and "" when nothing is there. A symbolic link is
// described itself, not its target, and the mask keeps the set-id and sticky bits, as in "0:0
// 1777".
std::string ownerAndMode(const std::string& hostPath) {
  struct stat st {};
  if (::lstat(hostPath.c_str(), &st) != 0) return "";
  char mode[8];
  (void)std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + mode;
}

}  // namespace e2e
