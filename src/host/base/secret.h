// Secret: bytes that must not outlive their use. Allocated once at their final size, so no
// copy is left behind by a reallocation, and wiped when the Secret dies.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace host {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view bytes);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  [[nodiscard]] std::string_view view() const { return {data_.get(), size_}; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  void wipe();
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// Overwrites bytes in place so that no copy of a secret stays in memory the process keeps.
void wipeBytes(void* bytes, std::size_t size);

// The whole of standard input, up to its end or to a read that fails; nothing when it holds
// more than `limit` bytes. The buffer it was read into is wiped.
[[nodiscard]] std::optional<Secret> readSecretFromStandardInput(std::size_t limit);

}  // namespace host
