#include "dispatch/args.h"

#include <cstring>

#include "dispatch/command_table.h"
#include "host/base/secret.h"

namespace dispatch {

Args::Args(int argc, char** argv) : argc_(argc), argv_(argv) {
  const std::optional<std::string_view> word = at(1);
  const Command* command = word ? findCommand(*word) : nullptr;
  if (command == nullptr || !command->rights.secretArgument) return;
  const std::size_t index = *command->rights.secretArgument;
  const std::optional<std::string_view> value = at(index);
  if (!value) return;
  secretIndex_ = index;
  secret_ = host::Secret(*value);
  host::wipeBytes(argv_[index], value->size());
}

std::optional<std::string_view> Args::at(std::size_t i) const {
  if (argv_ == nullptr || i >= static_cast<std::size_t>(argc_) || argv_[i] == nullptr) {
    return std::nullopt;
  }
  // The argument memory at this index now holds only wiped bytes.
  if (secretIndex_ == i) return secret_.view();
  return std::string_view(argv_[i]);
}

const host::Secret* Args::secret(std::size_t i) const {
  return secretIndex_ == i ? &secret_ : nullptr;
}

}  // namespace dispatch
