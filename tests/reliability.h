// Shared pieces of the reliability suite: runs under strace's fault injection, and checks
// that a file is either what it was or what the command makes of it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "e2e.h"
#include "plist_equal.h"

namespace e2e {

inline constexpr const char* kLaunchDaemons = "/Library/LaunchDaemons";
inline constexpr int kKilled = 128 + 9;  // the status of a run that SIGKILL ended

using PlistHandle = std::unique_ptr<void, decltype(&plist_free)>;

inline PlistHandle parseBytes(const std::string& bytes) {
  return PlistHandle(parsePlistBytes(bytes), &plist_free);
}

inline std::string fixtureBytes(const std::string& name) {
  std::ifstream in(fixturesDir() + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The list a service command writes: `original` with "Disabled" set.
inline PlistHandle withDisabled(const std::string& original, bool disabled) {
  PlistHandle p = parseBytes(original);
  plist_dict_set_item(p.get(), "Disabled", plist_new_bool(disabled ? 1 : 0));
  return p;
}

// Whether `bytes` is the list a rewrite makes: XML, equal to `expected`.
inline bool isRewrite(const std::string& bytes, plist_t expected) {
  const PlistHandle got = parseBytes(bytes);
  return bytes.rfind("<?xml", 0) == 0 && got && plistEqual(got.get(), expected);
}

// A run of the helper under strace (not following its children, so the tools it starts run
// untraced): every pause is skipped, and each `injection` ("write:signal=SIGKILL:when=3",
// "fsync:error=EIO") applies. The sanitizers' leak check cannot run under a tracer.
inline RunOptions traced(const std::vector<std::string>& injections, RunOptions o = {}) {
  o.wrapper = {"strace", "-qqq", "-o", "/dev/null", "-e", "inject=clock_nanosleep:retval=0"};
  for (const std::string& i : injections) {
    o.wrapper.push_back("-e");
    o.wrapper.push_back("inject=" + i);
  }
  o.env.push_back("LSAN_OPTIONS=detect_leaks=0");
  return o;
}

// `dir` + "/" + `name`.
inline std::string childOf(const std::string& dir, const std::string& name) {
  std::string path = dir;
  path += '/';
  path += name;
  return path;
}

// The names in a folder of the sandbox.
inline std::vector<std::string> entriesOf(const Sandbox& box, const std::string& inside) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(box.host(inside), ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

// Whether strace can trace inside the sandbox here; the reason when not.
inline std::optional<std::string> straceUnavailable() {
  if (::access("/usr/bin/strace", X_OK) != 0) return "strace (/usr/bin/strace) is not installed";
  return std::nullopt;
}

}  // namespace e2e

#define REQUIRE_STRACE()                                                          \
  do {                                                                            \
    REQUIRE_SANDBOX();                                                            \
    if (const auto reason = ::e2e::straceUnavailable()) GTEST_SKIP() << *reason;  \
  } while (false)
