// The systemd unit a job runs as: the job with label L is the unit "L.service", its name
// escaped as systemd-escape escapes a string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace launchctl {

// The unit name of the job labelled `label`; nothing for a label no unit can be named after:
// empty, holding a control byte, or too long for a unit name once escaped.
[[nodiscard]] std::optional<std::string> unitNameFor(std::string_view label);

// The label whose unit is `unitName`, for a name unitNameFor made; nothing for any other name.
[[nodiscard]] std::optional<std::string> labelOfUnit(std::string_view unitName);

}  // namespace launchctl
