#include "host/confine/worker.h"

#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/fs/atomic_file.h"
#include "temp_dir.h"

namespace host {
namespace {

using testing_support::TempDir;

// Two tools that append their number to a log; every child of the test is reaped before the
// log is read, so it holds each start.
class SplitFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) scripts_.push_back("echo " + std::to_string(i) + " >> " + log_);
    for (const std::string& script : scripts_) {
      tools_.push_back({0, "/bin/sh", {"-c", script.c_str(), nullptr}});
    }
  }

  std::string run(const std::function<void(SplitSteps&)>& body) {
    const char* creates[] = {marker_.c_str()};
    runSplit({.creates = creates}, tools_, body);
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    return dir_.exists("log") ? dir_.read("log") : "";
  }

  TempDir dir_;
  std::string log_ = dir_ / "log";
  std::string marker_ = dir_ / "marker";
  std::vector<std::string> scripts_;
  std::vector<ToolStep> tools_;
};

TEST_F(SplitFixture, TheWorkerChangesAndTheParentStartsEachToolItAsksFor) {
  const std::string log = run([this](SplitSteps& steps) {
    steps.tool(0);
    steps.change(WithoutWorker::skip,
                 [this] { (void)writeFileAtomically(marker_.c_str(), "x", 0644); });
    steps.tool(1);
  });
  EXPECT_EQ(log, "0\n1\n");
  EXPECT_TRUE(dir_.exists("marker"));
}

// A worker that asks for a tool out of the table's order, or for one the table lacks, is not
// obeyed: it is ended, and the parent runs the body itself, starting each tool once and making
// none of the changes it must leave to a worker.
TEST_F(SplitFixture, AWorkerOutOfOrderIsEndedAndTheParentCarriesOn) {
  for (const std::size_t second : {std::size_t{0}, std::size_t{7}}) {
    SCOPED_TRACE(second);
    (void)::unlink(log_.c_str());
    const std::string log = run([this, second](SplitSteps& steps) {
      steps.tool(1);
      steps.tool(second);
      steps.change(WithoutWorker::skip,
                   [this] { (void)writeFileAtomically(marker_.c_str(), "x", 0644); });
      steps.tool(0);
    });
    EXPECT_EQ(log, "1\n0\n");
    EXPECT_FALSE(dir_.exists("marker"));
  }
}

}  // namespace
}  // namespace host
