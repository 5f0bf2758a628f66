// launchctl: the service loader. It gives the launch-daemon lists launchd's meaning and lets
// systemd carry it out. Messages go to standard error; the exit status is 0 on success.
#include <string_view>
#include <vector>

#include "verbs.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  return launchctl::run(args, launchctl::Paths{});
}
