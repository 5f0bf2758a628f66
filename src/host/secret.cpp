#include "host/secret.h"

#include <sodium.h>

#include <cstring>
#include <utility>

namespace host {

void wipeBytes(void* bytes, std::size_t size) { sodium_memzero(bytes, size); }

// The terminating NUL is not counted in size_, which is why wipe() covers size_ + 1 bytes.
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

void Secret::wipe() {
  if (data_) wipeBytes(data_.get(), size_ + 1);
  data_.reset();
  size_ = 0;
}

}  // namespace host
