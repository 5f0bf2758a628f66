/*
 * Reads the calling process's descriptors and loader variables, and picks fields out of status
 * text, as plain strings that can be logged and compared.
 */
#include "process_state.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

extern char** environ;

namespace testing_support {

std::string openDescriptors(int except) {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return "?";
  // The open directory has a descriptor of its own, which must not be listed with the rest.
  const int own = dirfd(d);
  std::vector<int> fds;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const auto fd = static_cast<int>(std::strtol(e->d_name, nullptr, 10));
    if (fd != own && fd != except) fds.push_back(fd);
  }
  closedir(d);
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (const int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
  return out;
}

std::string statusField(const std::string& status, const std::string& name) {
  const std::string key = name + ":";
  std::size_t at = std::string::npos;
  // The name has to start a line, as a bare search for "Pid:" would also hit "PPid:"; the first
  // line has no newline before it and is tried apart.
  if (status.rfind(key, 0) == 0) {
    at = key.size();
  } else if (const std::size_t line = status.find("\n" + key); line != std::string::npos) {
    at = line + 1 + key.size();
  }
  if (at == std::string::npos) return "?";
  // Newlines are not skipped, so a field with nothing after it gives "" and not the next line's
  // text.
  const std::size_t value = status.find_first_not_of(" \t", at);
  if (value == std::string::npos) return "";
  return status.substr(value, status.find('\n', value) - value);
}

std::string loaderVariables() {
  std::string out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v = *e;
    if (!v.starts_with("LD_")) continue;
    if (!out.empty()) out += ',';
    out += v.substr(0, v.find('='));
  }
  return out;
}

}  // namespace testing_support
