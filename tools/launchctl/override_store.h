// The override store on disk: root's, mode 0600, replaced atomically and durably.
#pragma once

#include <optional>
#include <string>

#include "overrides.h"

namespace launchctl {

inline constexpr const char* kOverridesPath = "/etc/quon-launchctl/overrides.plist";

// The store at `path`; empty when there is none yet. Nothing, with the reason in `problem`,
// when it cannot be read or is not root's alone: then no job's state is known.
[[nodiscard]] std::optional<Overrides> readOverrides(const char* path, std::string& problem);

// Replaces the store at `path`, making its folder (root's, 0755) when it is missing.
[[nodiscard]] bool writeOverrides(const char* path, const Overrides& overrides,
                                  std::string& problem);

}  // namespace launchctl
