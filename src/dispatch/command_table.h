// The sixteen command words, what each may touch, and the dispatcher that tests each of them.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "dispatch/args.h"
#include "host/confine/filter_rules.h"

namespace dispatch {

using Paths = std::span<const char* const>;

// What a command's body reaches, as data: the confinement of the command is built from it. A
// path ending in "/" names everything below that folder (not the folder itself); any other path
// names that one entry.
struct Rights {
  Paths reads = {};    // files and folders it reads (lists, the version plist, a listing)
  Paths writes = {};   // files whose content or attributes it changes, and the folders they sit in
  Paths creates = {};  // entries it makes: installed files, rewrites, folders
  Paths removes = {};  // entries it removes
  Paths starts = {};   // programs it starts
  // System calls it needs beyond those every command makes (files, memory, its log line).
  std::span<const host::CallRule> extraCalls = {};
  // The filter compiled from those and the common base, which a command that starts no program
  // loads once it restricted its paths; none for a command that runs unconfined.
  std::optional<host::FilterId> filter = std::nullopt;
  // The argument that holds its secret, copied out and scrubbed before anything else runs.
  std::optional<std::size_t> secretArgument = std::nullopt;
};

// Whether a command has a failure status at all: most end with 0 whatever happened.
enum class Status { alwaysZero, zeroOr255 };

struct Command {
  std::string_view word;
  bool (*run)(const Args&);  // false: the command failed
  Rights rights = {};
  Status status = Status::alwaysZero;
};

extern const std::array<Command, 16> kCommands;

// The row of `word`; none for a word that is no command.
[[nodiscard]] const Command* findCommand(std::string_view word);

// Tests the command word against every row in order and runs the body of the row that
// matches. Returns 0, or -1 as soon as a body failed. Another table (of recording bodies)
// lets the grammar be exercised without running any command.
[[nodiscard]] int dispatch(const Args& args, std::span<const Command> table = kCommands);

// What a helper that may run nothing returns for the command word of `args`, without running
// it: -1 for a command that has a failure status, 0 for the others and for no command.
[[nodiscard]] int refuse(const Args& args, std::span<const Command> table = kCommands);

}  // namespace dispatch
