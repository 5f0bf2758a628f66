// How an argv corpus file spells a command line: the arguments after the program path,
// separated by NUL bytes (an empty file is no argument at all). Shared by the argv fuzz target
// and the test that replays its corpus against the real helper in the sandbox.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::vector<std::string> decodeArgv(std::string_view bytes) {
  std::vector<std::string> args;
  if (bytes.empty()) return args;
  for (;;) {
    const std::size_t nul = bytes.find('\0');
    args.emplace_back(bytes.substr(0, nul));
    if (nul == std::string_view::npos) return args;
    bytes.remove_prefix(nul + 1);
  }
}

}  // namespace fuzz
