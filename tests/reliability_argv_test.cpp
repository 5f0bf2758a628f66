// The argv fuzz target's corpus (seeds and every crash kept) against the real helper, inside
// the sandbox, where running the commands is harmless: whatever the argument bytes, the helper
// ends with 0 or 255, prints nothing and never hangs.
#include <string>
#include <vector>

#include "argv_corpus.h"
#include "e2e.h"

namespace e2e {
namespace {

TEST(ArgvCorpus, EveryCommandLineEndsQuietlyWithZeroOr255) {
  REQUIRE_SANDBOX();
  const std::vector<std::string> files = namesIn(QUON_ARGV_CORPUS);
  ASSERT_FALSE(files.empty());
  Sandbox box;
  RunOptions o;
  o.timeout = std::chrono::seconds(30);
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const std::string bytes = readFile(std::string(QUON_ARGV_CORPUS) + "/" + file);
    const RunResult r = box.run(fuzz::decodeArgv(bytes), o);
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(r.status == 0 || r.status == 255) << r.status << r.log;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace e2e
