#include "server/service_control.h"

#include <array>

#include "host/identity.h"
#include "host/kernel.h"
#include "host/plist.h"
#include "host/process.h"
#include "install/support_folder.h"
#include "names.h"

namespace server {
namespace {

using namespace names;

struct Service {
  const char* id;     // its identifier in "ActiveServers"
  const char* plist;  // its launch-daemon property list
};
// Always handled in this order, one service to its end before the next.
constexpr std::array<Service, 2> kServices{{{kL2tpId, kL2tpPlist}, {kPptpId, kPptpPlist}}};

}  // namespace

// An unreadable list is left as it is: nothing is written and no file is created.
void setDisabled(const char* path, bool disabled) {
  host::Plist list = host::Plist::readDictionary(path);
  list.setBool(kDisabled, disabled);
  list.writeTo(path, kSystemFileMode);
}

void startServer() {
  const host::Plist config = host::Plist::readDictionary(kRemoteAccessPlist);
  host::becomeRoot();
  host::setIpForwarding(true);
  for (const Service& s : kServices) {
    if (!config.arrayHasString(kActiveServers, s.id)) continue;
    setDisabled(s.plist, false);
    host::sleepSeconds(1);
    host::startDetached(kLaunchctl, {"load", "-w", s.plist});
  }
}

void stopServer() {
  const host::Plist config = host::Plist::readDictionary(kRemoteAccessPlist);
  host::becomeRoot();
  host::setIpForwarding(false);
  host::startDetached(kSysctl, {"-w", kIpForwardingOff});
  for (const Service& s : kServices) {
    if (!config.arrayHasString(kActiveServers, s.id)) continue;
    host::startDetached(kLaunchctl, {"unload", "-w", s.plist});
    setDisabled(s.plist, true);
  }
}

void stopServerOld() {
  host::startDetached(kSysctl, {"-w", kIpForwardingOff});
  host::startDetached(kKillall, {"-u", "root", "vpnd"});
  install::removeOldStartupItem();
}

}  // namespace server
