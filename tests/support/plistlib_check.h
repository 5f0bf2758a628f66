// A second opinion on a rewritten list: Python's plistlib, a reader that shares no code with
// libplist, run inside the sandbox.
#pragma once

#include <string>

#include "sandbox.h"

namespace e2e {

// Why plistlib does not read the list at `rewrite` (a path inside the sandbox) as UTF-8 XML
// holding the values of the list at `original` (XML or binary) with "Disabled" set to
// `disabled`, dates in whole seconds rounded down; empty when it does.
std::string plistlibDifference(Sandbox& box, const std::string& original,
                               const std::string& rewrite, bool disabled);

}  // namespace e2e
