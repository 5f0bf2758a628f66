#include "directory/enrol.h"

#include <algorithm>
#include <memory>

#include "directory/quon_helper.h"
#include "host/base/utf8.h"

namespace directory {

namespace {

// A line end or another control byte in the node could start a second line of whatever the
// tool writes or sends for it.
bool holdsControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace

bool enrolKeyAgent(std::optional<std::string_view> adminName, const host::Secret* adminPassword,
                   std::optional<std::string_view> node) {
  // All three texts must be there and be text; a node that does not begin with "/" could be
  // taken by the tool for an option.
  if (!adminName || adminPassword == nullptr || !node) return false;
  if (!host::isUtf8(*adminName) || !host::isUtf8(adminPassword->view()) || !host::isUtf8(*node)) {
    return false;
  }
  if (!node->starts_with('/') || holdsControlByte(*node)) return false;
  auto helper = std::make_unique<quonHelper>();
  const bool failed = helper->addKeyAccountToDirectory(*node, *adminName, *adminPassword);
  helper.reset();  // released before the result is looked at
  return !failed;
}

}  // namespace directory
