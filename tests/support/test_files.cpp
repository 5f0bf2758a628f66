/*
 * Reads whole files and lists folders for tests, with fixtures found under a folder fixed at
 * compile time.
 */
#include "test_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace testing_support {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // An error ends the loop without throwing, so a missing folder gives an empty list. Sorting
  // follows because directory order is unspecified.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string fixturesDir() { return QUON_FIXTURES_DIR; }

std::string fixtureBytes(const std::string& name) { return readFile(fixturesDir() + "/" + name); }

}  // namespace testing_support
