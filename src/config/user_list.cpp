/*
 * Sets the mode of the installed user list and removes its folder; unlocking also announces itself
 * on the bus.
 */
#include "config/user_list.h"

#include "host/attributes.h"
#include "host/notify.h"
#include "host/remove_tree.h"
#include "names.h"

namespace config {

using namespace names;

namespace {

constexpr host::NotificationCentre kNotificationCentre{kSystemBusAddress, kNotifyPath,
                                                       kNotifyInterface};

}  // namespace

void showUsers() {
  host::changeAttributes(kUserList, {.mode = kUserListOpenMode});
  // Posted last, so that a listener does not react before the mode change was attempted.
  host::postDistributedNotification(kNotificationCentre, kUsersUnlocked);
}

void hideUsers() { host::changeAttributes(kUserList, {.mode = kUserListPrivateMode}); }

void removeUsers() { host::removeFolder(kPppDir); }

}  // namespace config
