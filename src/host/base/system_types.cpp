#include "host/base/system_types.h"

#include <sys/types.h>

#include <type_traits>

namespace host {

static_assert(std::is_same_v<Uid, uid_t>);
static_assert(std::is_same_v<Gid, gid_t>);
static_assert(std::is_same_v<Mode, mode_t>);
static_assert(std::is_same_v<Pid, pid_t>);
static_assert(std::is_same_v<DeviceNumber, dev_t>);
static_assert(std::is_same_v<InodeNumber, ino_t>);

}  // namespace host
