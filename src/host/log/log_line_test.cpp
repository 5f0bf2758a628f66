#include "host/log/log_line.h"

#include <cctype>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(LogLine, EscapesWhatIsNotPrintableAscii) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain path", "/etc/ppp/chap-secrets", "/etc/ppp/chap-secrets"},
      {"space and punctuation kept", "/a b/~!@#$%^&*()", "/a b/~!@#$%^&*()"},
      {"line end cannot forge a line", "/x\nquon-helper: fake", "/x\\x0aquon-helper: fake"},
      {"backslash itself", "a\\x41", "a\\x5cx41"},
      {"control and delete", std::string("\x01\x1f\x7f", 3), "\\x01\\x1f\\x7f"},
      {"nul byte", std::string("a\0b", 3), "a\\x00b"},
      {"UTF-8 bytes", "/caf\xc3\xa9", "/caf\\xc3\\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapeForLog(c.bytes), c.escaped);
  }
}

// "Mmm dd hh:mm:ss", by shape: 'A' a capital, 'a' a small letter, '9' a digit, '_' a digit or
// the space that pads the day.
bool hasStampShape(std::string_view stamp) {
  constexpr std::string_view kShape = "Aaa _9 99:99:99";
  if (stamp.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const auto c = static_cast<unsigned char>(stamp[i]);
    const bool fits = kShape[i] == 'A'   ? std::isupper(c) != 0
                      : kShape[i] == 'a' ? std::islower(c) != 0
                      : kShape[i] == '9' ? std::isdigit(c) != 0
                      : kShape[i] == '_' ? (c == ' ' || std::isdigit(c) != 0)
                                         : c == static_cast<unsigned char>(kShape[i]);
    if (!fits) return false;
  }
  return true;
}

TEST(LogLine, HasTheSyslogFormWithFacilityAuthpriv) {
  const std::time_t when = 1700000000;
  const std::string line = formatLogLine(LogSeverity::notice, "refused /x: why", when, 42);
  std::tm local{};
  ASSERT_NE(::localtime_r(&when, &local), nullptr);
  char stamp[32];
  ASSERT_GT(std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local), 0U);
  EXPECT_EQ(line, std::string("<85>") + stamp + " quon-helper[42]: refused /x: why");
  EXPECT_TRUE(line.starts_with("<85>") && hasStampShape(std::string_view(line).substr(4))) << line;
  EXPECT_EQ(formatLogLine(LogSeverity::info, "m", when, 1).substr(0, 4), "<86>");
  EXPECT_EQ(formatLogLine(LogSeverity::err, "m", when, 1).substr(0, 4), "<83>");
}

TEST(LogLine, IsCutAtItsLimit) {
  const std::string line = formatLogLine(LogSeverity::err, std::string(10000, 'a'), 0, 1);
  EXPECT_EQ(line.size(), kMaxLogLine);
}

}  // namespace
}  // namespace host
