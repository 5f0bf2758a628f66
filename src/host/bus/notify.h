// The distributed notification centre: a signal on a message bus.
#pragma once

namespace host {

// Where notifications go: the bus at a fixed address (the caller's environment never picks
// the bus), as signals of one interface at one object path.
struct NotificationCentre {
  const char* busAddress;
  const char* path;
  const char* interface;
};

// Posts the notification `name` with no object and no user information: the signal `name`
// of the centre's interface at its path, with no arguments, on its bus. When no bus answers
// within a few seconds nothing is sent.
void postDistributedNotification(const NotificationCentre& centre, const char* name);

}  // namespace host
