// The argv fuzz target's corpus (seeds and every crash kept) against the real helper, inside
// the sandbox, where running the commands is harmless: whatever the argument bytes, the helper
// ends with 0 or 255, prints nothing and never hangs.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "argv_corpus.h"
#include "e2e.h"

namespace e2e {
namespace {

TEST(ArgvCorpus, EveryCommandLineEndsQuietlyWithZeroOr255) {
  REQUIRE_SANDBOX();
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(QUON_ARGV_CORPUS)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  Sandbox box;
  RunOptions o;
  o.timeout = std::chrono::seconds(30);
  for (const std::filesystem::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const RunResult r = box.run(fuzz::decodeArgv(bytes), o);
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(r.status == 0 || r.status == 255) << r.status << r.log;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace e2e
