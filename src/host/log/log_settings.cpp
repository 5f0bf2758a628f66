#include "host/log/log_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "host/base/fd.h"

namespace host {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::optional<LogLevel> levelNamed(std::string_view value) {
  if (value == "off") return LogLevel::off;
  if (value == "refusals") return LogLevel::refusals;
  if (value == "all") return LogLevel::all;
  return std::nullopt;
}

// Whoever else could write the file or its folder could switch the log off, or on.
bool isRootsAlone(const Fd& fd, mode_t type) {
  struct stat st {};
  return ::fstat(fd.get(), &st) == 0 && (st.st_mode & S_IFMT) == type && st.st_uid == 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
         (type != S_IFREG || st.st_size <= kMaxSettingsSize);
}

// The file's bytes, at most one more than the limit, so that a file that grew is seen to be
// too large.
std::optional<std::string> readBounded(const Fd& fd) {
  std::string text(static_cast<std::size_t>(kMaxSettingsSize) + 1, '\0');
  std::size_t size = 0;
  while (size < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + size, text.size() - size);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > static_cast<std::size_t>(kMaxSettingsSize)) return std::nullopt;
  text.resize(size);
  return text;
}

}  // namespace

LogLevel parseLogLevel(std::string_view settings) {
  LogLevel level = LogLevel::off;
  while (!settings.empty()) {
    const std::size_t end = settings.find('\n');
    std::string_view line = settings.substr(0, end);
    settings = end == std::string_view::npos ? std::string_view() : settings.substr(end + 1);
    line = line.substr(0, line.find('#'));
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || trim(line.substr(0, equals)) != "log") continue;
    if (const auto named = levelNamed(trim(line.substr(equals + 1)))) level = *named;
  }
  return level;
}

LogLevel readLogLevel(const char* folder, const char* name) {
  const Fd dir(::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir || !isRootsAlone(dir, S_IFDIR)) return LogLevel::off;
  // Non-blocking, so that a FIFO put there cannot hold the open; it is refused right after.
  const Fd file(::openat(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file || !isRootsAlone(file, S_IFREG)) return LogLevel::off;
  const std::optional<std::string> text = readBounded(file);
  return text ? parseLogLevel(*text) : LogLevel::off;
}

}  // namespace host
