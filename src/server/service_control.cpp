#include "server/service_control.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "host/confine/worker.h"
#include "host/lists/plist_child.h"
#include "host/proc/identity.h"
#include "host/proc/kernel.h"
#include "install/support_folder.h"
#include "names.h"

namespace server {
namespace {

using namespace names;
using host::WithoutWorker;

// The tools each command's parent starts, in the order the worker asks for them: a service's
// row sits at its place in kServices.
constexpr host::ToolStep kLoads[] = {
    {1, kLaunchctl, {"load", "-w", kL2tpPlist}},
    {1, kLaunchctl, {"load", "-w", kPptpPlist}},
};
constexpr std::size_t kSysctlOff = 0;
constexpr std::size_t kFirstUnload = 1;
constexpr host::ToolStep kStopTools[] = {
    {0, kSysctl, {"-w", kIpForwardingOff}},
    {0, kLaunchctl, {"unload", "-w", kL2tpPlist}},
    {0, kLaunchctl, {"unload", "-w", kPptpPlist}},
};
constexpr std::size_t kKillall = 1;
constexpr host::ToolStep kOldStopTools[] = {
    {0, kSysctl, {"-w", kIpForwardingOff}},
    {0, names::kKillall, {"-u", "root", "vpnd"}},
};

// The places in kServices of the services the configuration lists. The configuration is let
// go before any launch-daemon list is read, so that the two never take memory at once.
std::vector<std::size_t> servicesInUse(host::ListSession& lists) {
  const std::vector<std::string> active =
      lists.readArrayStrings(kRemoteAccessPlist, kActiveServers);
  std::vector<std::size_t> inUse;
  for (std::size_t i = 0; i < kServices.size(); ++i) {
    if (std::find(active.begin(), active.end(), kServices[i].id) != active.end()) {
      inUse.push_back(i);
    }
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

// setuid(0) is the step that makes the tools run wholly as root: it is the parent's, whose
// children they are, and it comes before the worker is made.
void startServer(const host::PathRights& rights) {
  host::becomeRoot();
  host::runSplit(rights, kLoads, [](host::SplitSteps& steps) {
    // One parse child reads the configuration and every launch-daemon list, kept across the
    // pauses.
    host::ListSession lists(host::ListSession::Rewrites::yes);
    const std::vector<std::size_t> inUse = servicesInUse(lists);
    steps.change(WithoutWorker::inParent, [] { host::setIpForwarding(true); });
    for (const std::size_t s : inUse) {
      steps.change(WithoutWorker::skip,
                   [&lists, s] { setDisabled(lists, kServices[s].plist, false); });
      steps.tool(s);  // one second's pause, then launchctl load
    }
  });
}

void stopServer(const host::PathRights& rights) {
  host::becomeRoot();
  host::runSplit(rights, kStopTools, [](host::SplitSteps& steps) {
    host::ListSession lists(host::ListSession::Rewrites::yes);
    const std::vector<std::size_t> inUse = servicesInUse(lists);
    steps.change(WithoutWorker::inParent, [] { host::setIpForwarding(false); });
    steps.tool(kSysctlOff);
    for (const std::size_t s : inUse) {
      steps.tool(kFirstUnload + s);
      steps.change(WithoutWorker::skip,
                   [&lists, s] { setDisabled(lists, kServices[s].plist, true); });
    }
  });
}

void stopServerOld(const host::PathRights& rights) {
  host::runSplit(rights, kOldStopTools, [](host::SplitSteps& steps) {
    steps.tool(kSysctlOff);
    steps.tool(kKillall);
    steps.change(WithoutWorker::skip, install::removeOldStartupItem);
  });
}

}  // namespace server
