#include "dispatch/args.h"

#include <cstring>

#include "host/base/secret.h"

namespace dispatch {
namespace {

struct SecretPosition {
  std::string_view word;
  std::size_t index;
};
constexpr SecretPosition kSecretPositions[] = {{"keychain", 2}, {"directory", 3}};

}  // namespace

Args::Args(int argc, char** argv) : argc_(argc), argv_(argv) {
  const std::optional<std::string_view> word = at(1);
  for (const SecretPosition& p : kSecretPositions) {
    if (!word || *word != p.word) continue;
    const std::optional<std::string_view> value = at(p.index);
    if (!value) continue;
    secretIndex_ = p.index;
    secret_ = host::Secret(*value);
    host::wipeBytes(argv_[p.index], value->size());
  }
}

std::optional<std::string_view> Args::at(std::size_t i) const {
  if (argv_ == nullptr || i >= static_cast<std::size_t>(argc_) || argv_[i] == nullptr) {
    return std::nullopt;
  }
  if (secretIndex_ == i) return secret_.view();
  return std::string_view(argv_[i]);
}

const host::Secret* Args::secret(std::size_t i) const {
  return secretIndex_ == i ? &secret_ : nullptr;
}

}  // namespace dispatch
