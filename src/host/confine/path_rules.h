// The Landlock rules of a command's rights over paths: what it reads, writes, creates and
// removes, each turned into the one kind of access that use needs, on the narrowest folder
// that exists when the rules are made.
#pragma once

#include <span>
#include <string>

#include "host/confine/landlock.h"

namespace host {

// A path ending in "/" names everything below that folder; any other path names one entry.
struct PathRights {
  std::span<const char* const> reads = {};    // read through links where a link is there
  std::span<const char* const> writes = {};   // content rewritten in place
  std::span<const char* const> creates = {};  // files and folders made
  std::span<const char* const> removes = {};  // files and folders removed
};

// Adds the rules of `rights` to `ruleset`, every path taken below `root` ("" for the real
// root; a scratch root in tests). An entry that is not there is reached through the nearest
// folder above it that is: a folder the command makes later is still covered. 0, or the first
// -errno of a rule the ruleset refused (the others are still added).
[[nodiscard]] int addPathRules(LandlockRuleset& ruleset, const PathRights& rights,
                               const std::string& root = "");

}  // namespace host
