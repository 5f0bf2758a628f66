// A scratch folder for unit tests, removed with everything in it when the test ends.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_files.h"

namespace testing_support {

// Owns one folder for its lifetime. If making it fails, path_ stays empty and the destructor
// removes nothing.
class TempDir {
 public:
  TempDir() {
    // mkdtemp() overwrites the X's in place, hence a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "quon-unit.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  // A copy's destructor would remove the folder while the original still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // With an error code, remove_all() does not throw when a file cannot be removed, which would
    // be fatal in a destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // The stream is a temporary, closed at the end of its statement, so the content is written
  // before chmod() sets the exact mode, whatever the umask.
  void write(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    const std::string p = *this / name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    ::chmod(p.c_str(), mode);
  }
  [[nodiscard]] std::string read(const std::string& name) const { return readFile(*this / name); }
  [[nodiscard]] bool exists(const std::string& name) const {
    // lstat() does not follow links, so a dangling symlink exists too.
    struct stat st {};
    return ::lstat((*this / name).c_str(), &st) == 0;
  }
  [[nodiscard]] mode_t mode(const std::string& name) const {
    struct stat st {};
    // Keeps the permission, set-id and sticky bits and drops the file type; 0 also stands for a
    // missing entry.
    return ::lstat((*this / name).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  void mkdir(const std::string& name) const { std::filesystem::create_directories(*this / name); }
  void symlink(const std::string& target, const std::string& name) const {
    std::filesystem::create_symlink(target, *this / name);
  }
  [[nodiscard]] std::vector<std::string> names() const { return namesIn(path_); }
  [[nodiscard]] std::size_t count() const { return names().size(); }

 private:
  std::string path_;
};

}  // namespace testing_support
