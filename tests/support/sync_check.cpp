#include "sync_check.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "tracer.h"

namespace e2e {
namespace {

constexpr std::string_view kRoots[] = {"/etc", "/Library", "/var/db"};

bool isUnder(std::string_view path, std::string_view root) {
  return path == root || (path.starts_with(root) && path.size() > root.size() &&
                          (root == "/" || path[root.size()] == '/'));
}

bool isDurable(std::string_view path) {
  return std::any_of(std::begin(kRoots), std::end(kRoots),
                     [path](std::string_view root) { return isUnder(path, root); });
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// strace's escapes: \\ \" \n \t \r \v \f, \xHH, and octal \NNN (how -y writes "<" and ">").
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    if (c == 'x' && i + 2 < s.size()) {
      out += static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else if (isOctal(c)) {
      std::size_t n = 1;
      while (n < 3 && i + n < s.size() && isOctal(s[i + n])) ++n;
      out += static_cast<char>(std::strtol(std::string(s.substr(i, n)).c_str(), nullptr, 8));
      i += n - 1;
    } else {
      const std::string_view from = "ntrvf";
      const std::string_view to = "\n\t\r\v\f";
      const std::size_t at = from.find(c);
      out += at == std::string_view::npos ? c : to[at];
    }
  }
  return out;
}

// `name` taken relative to the folder `base`, as an absolute path without ".", ".." or "//".
std::string resolve(std::string_view base, std::string_view name) {
  std::string joined = name.starts_with('/') ? std::string(name) : std::string(base) + "/";
  if (!name.starts_with('/')) joined += name;
  std::vector<std::string> parts;
  std::istringstream in(joined);
  for (std::string part; std::getline(in, part, '/');) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  std::string path;
  for (const std::string& part : parts) path += "/" + part;
  return path.empty() ? "/" : path;
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// One system call, its two lines joined where another process's came in between.
struct Call {
  long pid = 0;
  std::string name;
  std::vector<std::string> args;  // as strace wrote them
  std::string result;             // what follows " = "
  std::string line;
  std::size_t start = 0;  // number of the line it began on
  std::size_t end = 0;    // ... and of the line it returned on
  [[nodiscard]] bool ok() const { return !result.empty() && result[0] != '-' && result[0] != '?'; }
  [[nodiscard]] bool has(std::string_view flag) const {
    return std::any_of(args.begin(), args.end(),
                       [flag](const std::string& a) { return a.find(flag) != std::string::npos; });
  }
  [[nodiscard]] bool failedWith(std::string_view error) const {
    return result.starts_with("-1 ") && result.compare(3, error.size(), error) == 0;
  }
};

// The arguments of "name(a, b, ...)" from just after the "(", and what follows " = ".
bool splitArgs(std::string_view text, Call& call) {
  int depth = 0;
  bool quoted = false;
  bool annotation = false;  // inside the <...> of -y
  std::string arg;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((quoted || annotation) && c == '\\' && i + 1 < text.size()) {
      arg += c;
      arg += text[++i];
      continue;
    }
    if (quoted) {
      quoted = c != '"';
    } else if (annotation) {
      annotation = c != '>';
    } else if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      annotation = true;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' && depth == 0) {
      if (!arg.empty() || !call.args.empty()) call.args.push_back(arg);
      const std::size_t eq = text.find(" = ", i);
      if (eq == std::string_view::npos) return false;
      call.result = std::string(text.substr(eq + 3));
      return true;
    } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ',' && depth == 0) {
      call.args.push_back(arg);
      arg.clear();
      if (i + 1 < text.size() && text[i + 1] == ' ') ++i;
      continue;
    }
    arg += c;
  }
  return false;
}

// The path -y gives a descriptor ("3</etc/ppp>"), or nothing.
std::string fdPath(std::string_view arg) {
  const std::size_t lt = arg.find('<');
  const std::size_t gt = arg.rfind('>');
  if (lt == std::string_view::npos || gt == std::string_view::npos || gt < lt) return "";
  std::string path = unescape(arg.substr(lt + 1, gt - lt - 1));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// A quoted argument's text ("..." dropped from a string cut short), or nothing.
std::optional<std::string> text(std::string_view arg) {
  if (!arg.starts_with('"')) return std::nullopt;
  const std::size_t close = arg.rfind('"');
  if (close == 0) return std::nullopt;
  return unescape(arg.substr(1, close - 1));
}

// Splits the trace into calls, the two halves of an interrupted call joined, and drops what a
// process does once it has exec'd another program: only the first process of the trace (the
// helper, as the tracer started it) execs and stays the helper.
std::vector<Call> callsOf(std::string_view trace) {
  std::vector<Call> calls;
  std::map<long, std::pair<std::size_t, std::string>> unfinished;
  std::set<long> execd;
  std::optional<long> first;
  std::istringstream lines{std::string(trace)};
  std::size_t number = 0;
  for (std::string line; std::getline(lines, line); ++number) {
    std::string_view rest = line;
    long pid = 0;
    if (rest.starts_with("[pid ")) rest.remove_prefix(5);
    if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0])) != 0) {
      const std::size_t space = rest.find_first_not_of("0123456789");
      pid = std::strtol(std::string(rest.substr(0, space)).c_str(), nullptr, 10);
      rest.remove_prefix(std::min(rest.size(), space));
      if (rest.starts_with("]")) rest.remove_prefix(1);
      rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(' ')));
    }
    if (!first) first = pid;
    if (execd.contains(pid)) continue;
    std::string whole;
    std::size_t start = number;
    if (rest.starts_with("<... ")) {
      const std::size_t resumed = rest.find(" resumed>");
      const auto it = unfinished.find(pid);
      if (resumed == std::string_view::npos || it == unfinished.end()) continue;
      start = it->second.first;
      whole = it->second.second + std::string(rest.substr(resumed + 9));
      unfinished.erase(it);
    } else if (constexpr std::string_view kCut = " <unfinished ...>"; rest.ends_with(kCut)) {
      unfinished[pid] = {number, std::string(rest.substr(0, rest.size() - kCut.size()))};
      continue;
    } else {
      whole = std::string(rest);
    }
    const std::size_t open = whole.find('(');
    if (open == std::string::npos || whole.starts_with("---") || whole.starts_with("+++")) continue;
    Call call{pid, whole.substr(0, open), {}, "", std::to_string(pid) + " " + whole, start, number};
    if (!splitArgs(std::string_view(whole).substr(open + 1), call)) continue;
    if (call.name.starts_with("execve") && call.ok() && pid != *first) {
      execd.insert(pid);
      continue;
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

bool isSync(const Call& c) {
  return c.name == "fsync" || c.name == "fdatasync" || c.name == "sync" || c.name == "syncfs";
}

// What is known along the trace: unsynced data, folders with unsynced changes, and which
// paths exist (an O_CREAT open of one of those creates nothing).
class Checker {
 public:
  void apply(const Call& c);
  SyncReport finish();

 private:
  void applyCall(const Call& c);

  // A path of the call: argument `name` relative to the descriptor argument `dir`, or, with
  // no descriptor, relative to "/" (the helper's working directory).
  static std::string pathOf(const Call& c, std::optional<std::size_t> dir, std::size_t name);
  void changeEntry(const std::string& path, const Call& c);
  void removeEntry(const std::string& path, const Call& c);
  void write(const std::string& path, const Call& c);
  void publish(const std::string& from, const std::string& to, const Call& c);
  void move(const std::string& from, const std::string& to);
  void open(const Call& c, const std::string& path, bool create, bool truncate);
  void look(const Call& c, const std::string& path);
  void rename(const Call& c, const std::string& from, const std::string& to);
  void link(const Call& c, const std::string& from, const std::string& to);
  void make(const Call& c, const std::string& path);

  std::map<std::string, std::string> dirty_;    // file -> the write not yet synced
  std::map<std::string, std::string> pending_;  // folder -> its last change not yet synced
  std::set<std::string> exists_;
  bool changed_ = false;  // whether the call being applied changed something durable
  SyncReport report_;
};

std::string Checker::pathOf(const Call& c, std::optional<std::size_t> dir, std::size_t name) {
  const std::string base = dir && *dir < c.args.size() ? fdPath(c.args[*dir]) : "/";
  const std::optional<std::string> n = name < c.args.size() ? text(c.args[name]) : std::nullopt;
  return resolve(base.empty() ? "/" : base, n.value_or(""));
}

void Checker::changeEntry(const std::string& path, const Call& c) {
  if (!isDurable(path)) return;
  pending_[parentOf(path)] = c.line;
  changed_ = true;
}

// Whatever was below a removed folder is gone with it and needs no sync.
void Checker::removeEntry(const std::string& path, const Call& c) {
  changeEntry(path, c);
  for (auto* known : {&dirty_, &pending_}) {
    std::erase_if(*known, [&path](const auto& entry) { return isUnder(entry.first, path); });
  }
  std::erase_if(exists_, [&path](const std::string& p) { return isUnder(p, path); });
}

void Checker::write(const std::string& path, const Call& c) {
  if (path.empty()) return;
  dirty_[path] = c.line;
  changed_ = changed_ || isDurable(path);
}

void Checker::publish(const std::string& from, const std::string& to, const Call& c) {
  if (dirty_.contains(from) && (isDurable(from) || isDurable(to))) {
    report_.breaches.push_back({SyncBreach::Kind::publishedUnsynced, to, c.line});
    dirty_.erase(from);  // one breach for one fault
  }
}

// A renamed entry takes what is known about it, and about what was below it, to its new name.
void Checker::move(const std::string& from, const std::string& to) {
  for (auto* known : {&dirty_, &pending_}) {
    std::map<std::string, std::string> moved;
    for (auto it = known->begin(); it != known->end();) {
      if (!isUnder(it->first, from)) {
        ++it;
        continue;
      }
      moved[to + it->first.substr(from.size())] = it->second;
      it = known->erase(it);
    }
    known->merge(moved);
  }
  exists_.erase(from);
  exists_.insert(to);
}

void Checker::open(const Call& c, const std::string& named, bool create, bool truncate) {
  const std::string path = c.ok() && !fdPath(c.result).empty() ? fdPath(c.result) : named;
  if (!c.ok()) {
    if (c.failedWith("EEXIST")) exists_.insert(path);
    if (c.failedWith("ENOENT")) exists_.erase(path);
    return;
  }
  const bool existed = exists_.contains(path);
  if (create && (c.has("O_EXCL") || !existed)) changeEntry(path, c);
  if (truncate && existed) write(path, c);
  exists_.insert(path);
}

void Checker::look(const Call& c, const std::string& path) {
  if (c.ok()) exists_.insert(path);
  if (c.failedWith("ENOENT")) exists_.erase(path);
}

void Checker::rename(const Call& c, const std::string& from, const std::string& to) {
  if (!c.ok()) return;
  publish(from, to, c);
  changeEntry(from, c);
  changeEntry(to, c);
  if (c.has("RENAME_EXCHANGE")) {
    publish(to, from, c);
    const std::string aside = to + "\n";  // a name no path has
    move(to, aside);
    move(from, to);
    move(aside, from);
    return;
  }
  move(from, to);
}

void Checker::link(const Call& c, const std::string& from, const std::string& to) {
  if (!c.ok()) return;
  publish(from, to, c);
  changeEntry(to, c);
  if (const auto it = dirty_.find(from); it != dirty_.end()) dirty_[to] = it->second;
  exists_.insert(to);
}

void Checker::make(const Call& c, const std::string& path) {
  changeEntry(path, c);
  exists_.insert(path);
}

void Checker::apply(const Call& c) {
  changed_ = false;
  applyCall(c);
  if (changed_) ++report_.changes;
}

void Checker::applyCall(const Call& c) {
  const std::string& n = c.name;
  const auto fd = [&c](std::size_t i) { return i < c.args.size() ? fdPath(c.args[i]) : ""; };
  const std::optional<std::size_t> none;
  // Calls that tell whether a path exists, also when they fail.
  if (n == "open" || n == "creat") {
    const bool creat = n == "creat";
    return open(c, pathOf(c, none, 0), creat || c.has("O_CREAT"), creat || c.has("O_TRUNC"));
  }
  if (n == "openat" || n == "openat2") {
    return open(c, pathOf(c, 0, 1), c.has("O_CREAT"), c.has("O_TRUNC"));
  }
  if (n == "stat" || n == "lstat" || n == "access") return look(c, pathOf(c, none, 0));
  if (n == "newfstatat" || n == "statx" || n.starts_with("faccessat")) {
    return look(c, pathOf(c, 0, 1));
  }
  if (!c.ok()) return;  // a call that failed changed nothing
  if (n == "write" || n == "pwrite64" || n == "writev" || n.starts_with("pwritev") ||
      n == "ftruncate" || n == "fallocate" || n == "sendfile" || n == "fchmod" || n == "fchown") {
    // An owner or mode change is a change of the file too: it needs its own sync.
    write(fd(0), c);
  } else if (n == "copy_file_range" || n == "splice") {
    write(fd(2), c);
  } else if (n == "truncate" || n == "chmod" || n == "chown" || n == "lchown") {
    write(pathOf(c, none, 0), c);
  } else if (n == "fchmodat" || n == "fchownat") {
    write(pathOf(c, 0, 1), c);
  } else if (n == "rename") {
    rename(c, pathOf(c, none, 0), pathOf(c, none, 1));
  } else if (n == "renameat" || n == "renameat2") {
    rename(c, pathOf(c, 0, 1), pathOf(c, 2, 3));
  } else if (n == "link") {
    link(c, pathOf(c, none, 0), pathOf(c, none, 1));
  } else if (n == "linkat") {
    link(c, pathOf(c, 0, 1), pathOf(c, 2, 3));
  } else if (n == "mkdir" || n == "mknod" || n == "symlink") {
    make(c, pathOf(c, none, n == "symlink" ? 1 : 0));
  } else if (n == "mkdirat" || n == "mknodat" || n == "symlinkat") {
    make(c, n == "symlinkat" ? pathOf(c, 1, 2) : pathOf(c, 0, 1));
  } else if (n == "unlink" || n == "rmdir") {
    removeEntry(pathOf(c, none, 0), c);
  } else if (n == "unlinkat") {
    removeEntry(pathOf(c, 0, 1), c);
  } else if (n == "fsync" || n == "fdatasync") {
    dirty_.erase(fd(0));
    pending_.erase(fd(0));
    ++report_.syncs[fd(0)];
  } else if (n == "sync" || n == "syncfs") {
    dirty_.clear();
    pending_.clear();
  }
}

SyncReport Checker::finish() {
  for (const auto& [folder, call] : pending_) {
    report_.breaches.push_back({SyncBreach::Kind::folderUnsynced, folder, call});
  }
  for (const auto& [file, call] : dirty_) {
    if (isDurable(file)) report_.breaches.push_back({SyncBreach::Kind::dataUnsynced, file, call});
  }
  return std::move(report_);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const SyncBreach& breach) {
  switch (breach.kind) {
    case SyncBreach::Kind::publishedUnsynced:
      out << "published before its data was synced: ";
      break;
    case SyncBreach::Kind::folderUnsynced:
      out << "folder not synced after its last change: ";
      break;
    case SyncBreach::Kind::dataUnsynced:
      out << "file not synced after its last write: ";
      break;
  }
  return out << breach.path << " (" << breach.call << ")";
}

SyncReport checkSyncs(std::string_view trace) {
  std::vector<Call> calls = callsOf(trace);
  // A sync counts for the changes that returned before it began.
  const auto at = [](const Call& c) { return isSync(c) ? c.start : c.end; };
  std::stable_sort(calls.begin(), calls.end(),
                   [&at](const Call& a, const Call& b) { return at(a) < at(b); });
  Checker checker;
  for (const Call& c : calls) checker.apply(c);
  return checker.finish();
}

RunOptions syncTraced(const std::string& traceFile, RunOptions o) {
  // Every call that changes an entry or data or syncs, and those that show a path exists.
  static constexpr const char* kTraced =
      "trace=execve,execveat,open,openat,openat2,creat,write,pwrite64,writev,pwritev,pwritev2,"
      "truncate,ftruncate,fallocate,copy_file_range,sendfile,splice,rename,renameat,renameat2,"
      "link,linkat,symlink,symlinkat,unlink,unlinkat,rmdir,mkdir,mkdirat,mknod,mknodat,fsync,"
      "fdatasync,sync,syncfs,sync_file_range,stat,lstat,newfstatat,statx,access,faccessat,"
      "faccessat2,fchmod,fchown,fchmodat,fchownat,chmod,chown,lchown";
  // -s 0: strace prints paths whole whatever -s says, and the data written (a secret among
  // it) not at all. -b execve lets the tools run untraced, as they run for the front-end (a
  // sanitized stand-in's leak check would fail under a tracer); checkSyncs() ignores them all
  // the same.
  return underTracer(
      {"strace", "-f", "-b", "execve", "-qqq", "-y", "-s", "0", "-o", traceFile, "-e", kTraced},
      std::move(o));
}

}  // namespace e2e
