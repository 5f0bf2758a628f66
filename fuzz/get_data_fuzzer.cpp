// The prompt handler of "directory" (quonHelper::getData) on arbitrary chunk sequences, handed
// over as the wait hands over the enrolment tool's reads, with the answers going into a pipe
// that this program reads back after every chunk. No tool runs.
//
// Input: the administrator name, the password, then the chunks, each a record of a length
// byte and that many bytes (255: the rest of the input; a short record takes what is left).
//
// Properties: a chunk is answered exactly when all of it is ASCII and it begins with
// "Enter admin name for node" (the name's bytes) or else with "Password" (the password's
// bytes); nothing else is ever written, no line end is added, each answer arrives before the
// next chunk is handled, and an empty chunk ends the reading: no later chunk is handed over.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "directory/quon_helper.h"
#include "fuzz_target.h"
#include "host/base/fd.h"
#include "host/base/secret.h"

namespace directory {

struct QuonHelperProbe {
  static void prepare(quonHelper& helper, std::string_view name, std::string_view password,
                      host::Fd input) {
    helper.username = std::string(name);
    helper.password = host::Secret(password);
    helper.vpnadd.attachInput(std::move(input));
    // As addKeyAccountToDirectory does before the tool starts.
    helper.vpnadd.readInBackground();
  }
  // One read completed with `chunk`; false when no read was armed for it.
  static bool complete(quonHelper& helper, std::string_view chunk) {
    return helper.vpnadd.handOver(chunk, [&helper](std::string_view c) { helper.getData(c); });
  }
};

}  // namespace directory

namespace {

constexpr unsigned char kRestOfInput = 255;

class Records {
 public:
  explicit Records(std::string_view input) : rest_(input) {}
  [[nodiscard]] std::optional<std::string_view> next() {
    if (rest_.empty()) return std::nullopt;
    const auto length = static_cast<unsigned char>(rest_.front());
    rest_.remove_prefix(1);
    const std::size_t n =
        length == kRestOfInput ? rest_.size() : std::min<std::size_t>(length, rest_.size());
    const std::string_view record = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return record;
  }

 private:
  std::string_view rest_;
};

// What the tool must get for a chunk, worked out apart from the handler.
std::string_view expectedAnswer(std::string_view chunk, std::string_view name,
                                std::string_view password) {
  for (const char c : chunk) {
    if (static_cast<unsigned char>(c) >= 0x80) return {};
  }
  if (chunk.starts_with("Enter admin name for node")) return name;
  if (chunk.starts_with("Password")) return password;
  return {};
}

// Everything the pipe holds now; the answers are short, so one write never fills it.
std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    fuzz::check(n < 0 && errno == EAGAIN, "the answer pipe was closed");
    return out;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Records records(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string_view name = records.next().value_or("");
  const std::string_view password = records.next().value_or("");

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) fuzz::fail("no pipe");
  const host::Fd answers(ends[0]);
  directory::quonHelper helper;
  directory::QuonHelperProbe::prepare(helper, name, password, host::Fd(ends[1]));

  bool ended = false;
  while (const std::optional<std::string_view> chunk = records.next()) {
    const bool handled = directory::QuonHelperProbe::complete(helper, *chunk);
    if (ended) {
      fuzz::check(!handled, "a chunk was handled after the end of the output");
      continue;
    }
    fuzz::check(handled, "no read was armed after a chunk");
    const std::string got = drain(answers.get());
    fuzz::check(got == expectedAnswer(*chunk, name, password),
                chunk->empty() ? "an answer to the end of the output"
                               : "the answer is not exactly the one the chunk asks for");
    ended = chunk->empty();
  }
  fuzz::check(drain(answers.get()).empty(), "something was written after the last chunk");
  return 0;
}
