#include "server/service_control.h"

#include <algorithm>
#include <string>
#include <vector>

#include "host/lists/plist_child.h"
#include "host/proc/identity.h"
#include "host/proc/kernel.h"
#include "host/proc/process.h"
#include "install/support_folder.h"
#include "names.h"

namespace server {
namespace {

using namespace names;

// The services the configuration lists, in their order. The configuration is let go before any
// launch-daemon list is read, so that the two never take memory at once.
std::vector<Service> servicesInUse(host::ListSession& lists) {
  const std::vector<std::string> active =
      lists.readArrayStrings(kRemoteAccessPlist, kActiveServers);
  std::vector<Service> inUse;
  for (const Service& s : kServices) {
    if (std::find(active.begin(), active.end(), s.id) != active.end()) inUse.push_back(s);
  }
  return inUse;
}

// An unreadable list is left as it is: nothing is written and no file is created. The list is
// written back, so a link at its path counts as unreadable. It keeps its group and its mode
// within 0644, as the installs give it.
void setDisabled(host::ListSession& lists, const char* path, bool disabled) {
  lists.rewriteWithBool(path, kDisabled, disabled, kSystemFileMode);
}

}  // namespace

void setDisabled(const char* path, bool disabled) {
  host::ListSession once(host::ListSession::Rewrites::no, 1);
  setDisabled(once, path, disabled);
}

// One parse child reads the configuration and every launch-daemon list, kept across the pauses.
void startServer() {
  host::ListSession lists(host::ListSession::Rewrites::yes);
  const std::vector<Service> inUse = servicesInUse(lists);
  host::becomeRoot();
  host::setIpForwarding(true);
  for (const Service& s : inUse) {
    setDisabled(lists, s.plist, false);
    host::sleepSeconds(1);
    host::startDetached(kLaunchctl, {"load", "-w", s.plist});
  }
}

void stopServer() {
  host::ListSession lists(host::ListSession::Rewrites::yes);
  const std::vector<Service> inUse = servicesInUse(lists);
  host::becomeRoot();
  host::setIpForwarding(false);
  host::startDetached(kSysctl, {"-w", kIpForwardingOff});
  for (const Service& s : inUse) {
    host::startDetached(kLaunchctl, {"unload", "-w", s.plist});
    setDisabled(lists, s.plist, true);
  }
}

void stopServerOld() {
  host::startDetached(kSysctl, {"-w", kIpForwardingOff});
  host::startDetached(kKillall, {"-u", "root", "vpnd"});
  install::removeOldStartupItem();
}

}  // namespace server
