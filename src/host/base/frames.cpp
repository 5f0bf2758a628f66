#include "host/base/frames.h"

#include <algorithm>

namespace host {

FrameHeader frameHeader(char kind, std::size_t length) {
  FrameHeader header{kind};
  for (std::size_t i = 1; i < kFrameHeaderBytes; ++i) {
    header[i] = static_cast<char>(static_cast<std::uint64_t>(length) >> (8 * (i - 1)));
  }
  return header;
}

std::size_t frameLength(const FrameHeader& header) {
  std::uint64_t length = 0;
  for (std::size_t i = 1; i < kFrameHeaderBytes; ++i) {
    length |= std::uint64_t{static_cast<unsigned char>(header[i])} << (8 * (i - 1));
  }
  return static_cast<std::size_t>(length);
}

void appendFrame(std::string& out, char kind, std::string_view payload) {
  const FrameHeader header = frameHeader(kind, payload.size());
  out.append(header.data(), header.size());
  out += payload;
}

std::optional<FrameReader::Frame> FrameReader::next() {
  if (bytes_.empty()) return std::nullopt;
  if (bytes_.size() < kFrameHeaderBytes) {
    malformed_ = true;
    return std::nullopt;
  }
  FrameHeader header{};
  std::copy_n(bytes_.begin(), kFrameHeaderBytes, header.begin());
  const std::size_t length = frameLength(header);
  if (length > bytes_.size() - kFrameHeaderBytes) {
    malformed_ = true;
    return std::nullopt;
  }
  const Frame frame{bytes_[0], bytes_.substr(kFrameHeaderBytes, length)};
  bytes_.remove_prefix(kFrameHeaderBytes + length);
  return frame;
}

}  // namespace host
