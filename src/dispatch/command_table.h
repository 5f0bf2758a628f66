// The sixteen command words and the dispatcher that tests each of them.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "dispatch/args.h"

namespace dispatch {

// Whether a command has a failure status at all: most end with 0 whatever happened.
enum class Status { alwaysZero, zeroOr255 };

struct Command {
  std::string_view word;
  bool (*run)(const Args&);  // false: the command failed
  Status status = Status::alwaysZero;
};

extern const std::array<Command, 16> kCommands;

// Tests the command word against every row in order and runs the body of the row that
// matches. Returns 0, or -1 as soon as a body failed. Another table (of recording bodies)
// lets the grammar be exercised without running any command.
[[nodiscard]] int dispatch(const Args& args, std::span<const Command> table = kCommands);

// What a helper that may run nothing returns for the command word of `args`, without running
// it: -1 for a command that has a failure status, 0 for the others and for no command.
[[nodiscard]] int refuse(const Args& args, std::span<const Command> table = kCommands);

}  // namespace dispatch
