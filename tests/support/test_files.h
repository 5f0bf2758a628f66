// Whole files and folder listings, for the tests and the programs they run.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// Every byte of the file; empty when it cannot be read.
std::string readFile(const std::string& path);

// The names in a folder, sorted; empty when it cannot be listed.
std::vector<std::string> namesIn(const std::string& dir);

// tests/fixtures/real, and the bytes of a file in it ("launchd/sampled.plist").
std::string fixturesDir();
std::string fixtureBytes(const std::string& name);

}  // namespace testing_support
