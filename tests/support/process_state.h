// What a program got from whoever started it, as the recording stand-ins write it down.
#pragma once

#include <string>

namespace testing_support {

// Its open descriptors, ascending and comma-separated ("0,1,2"), leaving out `except`.
std::string openDescriptors(int except = -1);

// A field of a /proc/PID/status text ("SigBlk" gives "0000000000000000"); "?" when absent.
std::string statusField(const std::string& status, const std::string& name);

// The names of the LD_* variables in its environment, comma-separated.
std::string loaderVariables();

}  // namespace testing_support
