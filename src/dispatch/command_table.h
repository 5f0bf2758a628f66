// The sixteen command words and the dispatcher that tests each of them.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "dispatch/args.h"

namespace dispatch {

struct Command {
  std::string_view word;
  bool (*run)(const Args&);  // false: the command failed
};

extern const std::array<Command, 16> kCommands;

// Tests the command word against every row in order and runs the body of the row that
// matches. Returns 0, or -1 as soon as a body failed. Another table (of recording bodies)
// lets the grammar be exercised without running any command.
[[nodiscard]] int dispatch(const Args& args, std::span<const Command> table = kCommands);

}  // namespace dispatch
