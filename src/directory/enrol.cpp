#include "directory/enrol.h"

#include <memory>

#include "directory/quon_helper.h"
#include "host/utf8.h"

namespace directory {

bool enrolKeyAgent(std::optional<std::string_view> adminName, const host::Secret* adminPassword,
                   std::optional<std::string_view> node) {
  // All three texts must be there and be text; a node that does not begin with "/" could be
  // taken by the tool for an option.
  if (!adminName || adminPassword == nullptr || !node) return false;
  if (!host::isUtf8(*adminName) || !host::isUtf8(adminPassword->view()) || !host::isUtf8(*node)) {
    return false;
  }
  if (!node->starts_with('/')) return false;
  auto helper = std::make_unique<quonHelper>();
  const bool failed = helper->addKeyAccountToDirectory(*node, *adminName, *adminPassword);
  helper.reset();  // released before the result is looked at
  return !failed;
}

}  // namespace directory
