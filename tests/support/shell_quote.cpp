/*
 * Wraps text in single quotes for a shell: it's becomes 'it'\''s'.
 */
#include "shell_quote.h"

namespace testing_support {

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace testing_support
