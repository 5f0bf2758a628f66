// Quoting for the sandbox's shell.
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

// `s` in single quotes, each single quote in it written as '\''.
std::string shellQuote(std::string_view s);

}  // namespace testing_support
