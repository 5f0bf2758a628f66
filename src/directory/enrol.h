// "directory": enrolment of the VPN key-agent account in a directory node.
#pragma once

#include <optional>
#include <string_view>

#include "host/base/secret.h"

namespace directory {

// False when the command failed.
[[nodiscard]] bool enrolKeyAgent(std::optional<std::string_view> adminName,
                                 const host::Secret* adminPassword,
                                 std::optional<std::string_view> node);

}  // namespace directory
