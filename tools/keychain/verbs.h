// The verbs of quon-keychain. Each writes its results to standard output and a problem as one
// line to standard error, and returns the exit status: 0, or 1 for a failure.
#pragma once

#include "command_line.h"

namespace keychain_tool {

inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// "quon-keychain: MESSAGE" on standard error; kFailed.
int fail(const std::string& message);

int dumpKeychain(const Options& o);
int addGenericPassword(const Options& o);
int findGenericPassword(const Options& o);
int deleteGenericPassword(const Options& o);

}  // namespace keychain_tool
