// The system's ids, modes and file numbers under the host's own names, so that a header of the
// host can name them without a system header: <sys/types.h> alone declares select() and
// pselect(). Each is the very type the C library uses (system_types.cpp checks it), so values
// pass between the two without a conversion.
#pragma once

#include <cstdint>

namespace host {

using Uid = std::uint32_t;           // uid_t
using Gid = std::uint32_t;           // gid_t
using Mode = std::uint32_t;          // mode_t
using Pid = std::int32_t;            // pid_t
using DeviceNumber = std::uint64_t;  // dev_t
using InodeNumber = std::uint64_t;   // ino_t

}  // namespace host
