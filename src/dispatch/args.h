// The argument vector, with the secret arguments copied out and scrubbed from the process's
// own argument memory, so that other users no longer see them in the process list.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "host/base/secret.h"

namespace dispatch {

class Args {
 public:
  Args(int argc, char** argv);

  // The bytes of argv[i]; empty when there are fewer arguments.
  [[nodiscard]] std::optional<std::string_view> at(std::size_t i) const;
  // argv[i] when it is the secret of the command word ("keychain": argv[2], "directory":
  // argv[3]); the copy taken before the argument memory was scrubbed.
  [[nodiscard]] const host::Secret* secret(std::size_t i) const;

 private:
  int argc_;
  char** argv_;
  std::optional<std::size_t> secretIndex_;
  host::Secret secret_;
};

}  // namespace dispatch
