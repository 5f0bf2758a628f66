// The checks of quon-doctor, by what the helper relies on. Each adds one finding a check and
// changes nothing: no file, folder, store or key is made, written or rolled back.
#pragma once

#include <string>

#include "names.h"
#include "report.h"

namespace doctor {

// "l2tp" for com.apple.ppp.l2tp, in the names of a service's checks.
[[nodiscard]] std::string shortName(const names::Service& s);

// The helper (owner, mode, set-user-id for the group quon), who is in that group, the
// enrolment tool beside it, and the tools the commands start.
void checkHelper(const std::string& helper, Report& report);
void checkTools(Report& report);
// The platform folders, and temporaries left in the folders the helper writes.
void checkFolders(Report& report);
// The System keychain: the store, its key and journal, whether the key opens it, the item.
void checkKeychain(Report& report);
// The installed files: /etc/ppp and its files, the remote-access configuration, the
// launch-daemon lists.
void checkInstalledFiles(Report& report);
// The service loader at /bin/launchctl, whether it is quon-launchctl's, and whether it would
// load each service's list.
void checkLoader(Report& report);
// /proc's hidepid, the system bus, the parse child's user, and whether root may switch IP
// forwarding.
void checkSystem(Report& report);
// The helper's log: whether its settings switch it on, and its refusals of the last day.
void checkLog(Report& report);

}  // namespace doctor
