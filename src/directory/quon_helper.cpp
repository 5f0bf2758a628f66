#include "directory/quon_helper.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "directory/ascii.h"
#include "host/log/log.h"
#include "host/proc/resources.h"
#include "names.h"

namespace directory {
namespace {

using namespace std::chrono_literals;

// A tool that waits for anything but the two prompts must not hold the helper for ever.
constexpr host::WaitLimits kToolLimits{5min, 5s};

enum class Answer { username, password };
struct Prompt {
  std::string_view start;  // what a chunk begins with, exactly, letter case counting
  Answer answer;
};
// Tested in this order; the first match wins.
constexpr Prompt kPrompts[] = {{"Enter admin name for node", Answer::username},
                               {"Password", Answer::password}};

}  // namespace

bool quonHelper::addKeyAccountToDirectory(std::string_view node, std::string_view adminName,
                                          const host::Secret& adminPassword) {
  username = std::string(adminName);
  password = host::Secret(adminPassword.view());
  const std::optional<std::string> tool = host::resourcePath(names::kEnrolmentTool);
  const host::Fd program = tool ? host::openTrustedProgram(*tool) : host::Fd();
  if (!program) {
    host::logRefusal(tool.value_or(names::kEnrolmentTool),
                     "enrolment tool missing, or it or a folder above it is not root's alone");
    return true;
  }
  // The first read is armed before the tool starts; each chunk arms the next.
  vpnadd.readInBackground();
  if (!vpnadd.launch(program, *tool, {std::string(node)})) return true;
  const std::optional<int> status =
      vpnadd.waitUntilExit([this](std::string_view data) { getData(data); }, kToolLimits);
  return !status || *status > 0;
}

void quonHelper::getData(std::string_view data) {
  // End of the output: no further read, so nothing more of it is handled.
  if (data.empty()) return;
  const auto match = std::find_if(std::begin(kPrompts), std::end(kPrompts),
                                  [&](const Prompt& p) { return data.starts_with(p.start); });
  // A chunk is text only when all of it is ASCII; other chunks match no prompt. Tested only
  // for a chunk that begins with a prompt, so that the rest of the output is not scanned.
  if (match != std::end(kPrompts) && isAscii(data)) {
    // Answers are the UTF-8 bytes of the texts, which the command checked, with no line end.
    vpnadd.write(match->answer == Answer::username ? std::string_view(username) : password.view());
  }
  vpnadd.readInBackground();
}

}  // namespace directory
