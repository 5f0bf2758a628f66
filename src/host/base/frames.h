// The one framing of everything that crosses the parse child's pipes: a kind byte, the payload's
// length (4 bytes, little-endian) and the payload. Requests, answers and the records of a whole
// dictionary are all frames; a frame's payload may itself be frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host {

inline constexpr std::size_t kFrameHeaderBytes = 5;
// The longest payload a header can state.
inline constexpr std::uint64_t kMaxFramePayload = 0xffffffffU;

using FrameHeader = std::array<char, kFrameHeaderBytes>;

// The header of a frame of `kind` whose payload is `length` bytes (at most kMaxFramePayload).
[[nodiscard]] FrameHeader frameHeader(char kind, std::size_t length);
// The length a header states.
[[nodiscard]] std::size_t frameLength(const FrameHeader& header);

void appendFrame(std::string& out, char kind, std::string_view payload = {});

// The frames at the front of a byte stream, one at a time.
class FrameReader {
 public:
  explicit FrameReader(std::string_view bytes) : bytes_(bytes) {}
  struct Frame {
    char kind;
    std::string_view payload;
  };
  // The next frame; nothing at the end or when the bytes do not hold a whole frame (malformed()
  // tells which).
  [[nodiscard]] std::optional<Frame> next();
  [[nodiscard]] bool malformed() const { return malformed_; }

 private:
  std::string_view bytes_;
  bool malformed_ = false;
};

}  // namespace host
