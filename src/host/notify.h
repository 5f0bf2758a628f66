// The distributed notification centre: a signal on the system bus.
#pragma once

namespace host {

// Posts the notification `name` with no object and no user information: the signal `name`
// of interface com.brindlex.Quon at path /com/brindlex/Quon, with no arguments, on the system
// bus at its fixed address. When no bus answers within a few seconds nothing is sent; nothing
// is reported and nothing is printed either way.
void postDistributedNotification(const char* name);

}  // namespace host
