#include "host/base/secret.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <sodium.h>

namespace host {

void wipeBytes(void* bytes, std::size_t size) { sodium_memzero(bytes, size); }

Secret::Secret(std::string_view bytes)
    : data_(std::make_unique_for_overwrite<char[]>(bytes.size() + 1)), size_(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
  data_[size_] = '\0';
}

Secret::Secret(Secret&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Secret::~Secret() { wipe(); }

std::optional<Secret> readSecretFromStandardInput(std::size_t limit) {
  // One byte beyond the limit tells an input of exactly `limit` bytes from a longer one.
  auto buffer = std::make_unique_for_overwrite<char[]>(limit + 1);
  std::size_t size = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.get() + size, limit + 1 - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (size += static_cast<std::size_t>(n)) > limit) break;
  }
  std::optional<Secret> out;
  if (size <= limit) out = Secret(std::string_view(buffer.get(), size));
  wipeBytes(buffer.get(), limit + 1);
  return out;
}

void Secret::wipe() {
  if (data_) wipeBytes(data_.get(), size_ + 1);
  data_.reset();
  size_ = 0;
}

}  // namespace host
