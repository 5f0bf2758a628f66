#include "dispatch/command_table.h"

#include "config/staged_files.h"
#include "config/user_list.h"
#include "directory/enrol.h"
#include "host/base/utf8.h"
#include "host/confine/command_confinement.h"
#include "host/fs/folder_syncs.h"
#include "host/log/log.h"
#include "host/proc/identity.h"
#include "host/proc/kernel.h"
#include "install/support_folder.h"
#include "install/uninstall.h"
#include "keychain/shared_secret.h"
#include "names.h"
#include "server/service_control.h"

namespace dispatch {
namespace {

using namespace names;

// Wraps a body that cannot fail.
template <void (*Body)()>
bool always(const Args&) {
  Body();
  return true;
}

bool fileChecks(const Args& args) {
  // Without its version text there is nothing to record.
  if (const auto text = args.at(2)) install::recordVersion(host::textFromCString(*text));
  return true;
}

bool storeKeychainSecret(const Args& args) {
  if (const host::Secret* secret = args.secret(2)) keychain::storeSharedSecret(secret->view());
  return true;
}

bool enrolKeyAgent(const Args& args) {
  return directory::enrolKeyAgent(args.at(2), args.secret(3), args.at(4));
}

bool deleteVpnKey(const Args&) {
  return keychain::deleteGenericPasswordForService(names::kRasService);
}

bool uninstall(const Args&) { return install::uninstall(); }

// The command word decoded as text, anew for each row; no text when it is missing or is not
// valid UTF-8.
std::optional<std::string_view> commandWord(const Args& args) {
  const std::optional<std::string_view> word = args.at(1);
  if (!word || !host::isUtf8(*word)) return std::nullopt;
  return word;
}

host::PathRights pathRights(const Rights& rights) {
  return {rights.reads, rights.writes, rights.creates, rights.removes};
}

bool names(std::span<const host::CallRule> calls, std::string_view name) {
  for (const host::CallRule& c : calls) {
    if (c.name == name) return true;
  }
  return false;
}

// A command that starts no program confines itself to its rights before its body runs. What
// it would look up in files it is then kept from (root's and wheel's ids, for a command that
// sets owners) is looked up first.
void confine(const Rights& rights) {
#ifdef QUON_UNCONFINED
  if (rights.filter) return;  // a build that measures what the confinement costs
#endif
  if (!rights.starts.empty() || !rights.filter) return;
  if (names(rights.extraCalls, "fchown")) {
    (void)host::rootUid();
    (void)host::wheelGid();
  }
  host::confineInProcess(pathRights(rights), *rights.filter);
}

// Runs a body; the folders whose entries it removed or rewrote are synced once each before the
// command ends, so that its changes survive a power cut.
bool runDurably(const Command& c, const Args& args) {
  confine(c.rights);
  host::DeferredFolderSyncs syncs;
  const bool ok = c.run(args);
  (void)syncs.flush();
  return ok;
}

// The rights of each row. A path that ends in "/" names that folder with everything below it.
// The platform folders a command makes when they are missing count among what it creates.
constexpr const char* kPppTree = "/etc/ppp/";
constexpr const char* kKeychainTree = "/Library/Keychains/";
constexpr const char* kSupportContents = "/Library/Application Support/Quon/";

// The lock every install holds; its folder is made when it is missing.
constexpr const char* kInstallLockFile = "/run/quon-helper/install.lock";

constexpr const char* kSupportFolders[] = {"/Library", kApplicationSupport, kSupportFolder};
constexpr const char* kVersionFiles[] = {kVersionFile, kUpgradeMarker};
constexpr const char* kSystemVersion[] = {kSystemVersionPlist};
constexpr const char* kServiceReads[] = {kRemoteAccessPlist, kL2tpPlist, kPptpPlist};
constexpr const char* kServiceWrites[] = {host::kIpForwardPath};
constexpr const char* kServiceLists[] = {kL2tpPlist, kPptpPlist};
constexpr const char* kServiceTools[] = {kLaunchctl, kSysctl};
constexpr const char* kOldServerTools[] = {kSysctl, kKillall};
constexpr const char* kOldStartup[] = {"/Library/StartupItems/Quon", kOldStartupItem};
constexpr const char* kStagedPpp[] = {kStagedUserList, kStagedChapSecrets, kInstallLockFile};
constexpr const char* kPppFiles[] = {kUserList, kChapSecrets, kInstallLockFile};
constexpr const char* kPppMade[] = {kPppDir, kUserList, kChapSecrets, kInstallLockDir,
                                    kInstallLockFile};
// Each install replaces the installed file and removes the staged name.
constexpr const char* kPppRemoved[] = {kStagedUserList, kStagedChapSecrets, kUserList,
                                       kChapSecrets};
constexpr const char* kUserListFile[] = {kUserList};
constexpr const char* kStagedRemoteAccessFile[] = {kStagedRemoteAccess, kInstallLockFile};
constexpr const char* kRemoteAccessMade[] = {
    "/Library",         "/Library/Preferences", "/Library/Preferences/SystemConfiguration",
    kRemoteAccessPlist, kInstallLockDir,        kInstallLockFile};
constexpr const char* kRemoteAccessRemoved[] = {kStagedRemoteAccess, kRemoteAccessPlist};
constexpr const char* kStagedServiceLists[] = {kStagedL2tp, kStagedPptp};
constexpr const char* kStagedServiceListsAndLock[] = {kStagedL2tp, kStagedPptp, kInstallLockFile};
// Linked in only where no list is: an installed one is never removed.
constexpr const char* kServiceListsMade[] = {"/Library",      "/Library/LaunchDaemons",
                                             kL2tpPlist,      kPptpPlist,
                                             kInstallLockDir, kInstallLockFile};
constexpr const char* kPppFolder[] = {kPppDir, kPppTree};
// The store and its journal live in their folder; the key beside it in /var/db.
constexpr const char* kKeychainReads[] = {kKeychainTree, kSystemKey};
constexpr const char* kKeychainFolder[] = {kKeychainTree};
constexpr const char* kKeychainMade[] = {"/Library", "/Library/Keychains", kKeychainTree, "/var/db",
                                         kSystemKey};
constexpr const char* kEnrolmentTools[] = {kEnrolmentTool};  // beside the helper
constexpr const char* kUninstallReads[] = {kSupportFolder, kKeychainTree, kSystemKey};
constexpr const char* kUninstalled[] = {
    kPppDir, kPppTree, kRemoteAccessPlist, kPptpPlist, kL2tpPlist, kSupportContents, kKeychainTree};

// The calls of the twelve commands that start no program are compiled into their filters
// (host/confine/filter_rules.h). The service commands pause and start tools; "directory" starts
// its tool and talks to it through pipes.
using host::allow;
constexpr host::CallRule kServiceCalls[] = {allow("setuid"), allow("clock_nanosleep"),
                                            allow("clone3"), allow("execve")};
constexpr host::CallRule kEnrolCalls[] = {allow("pipe2"),  allow("clone3"),
                                          allow("execve"), allow("pidfd_open"),
                                          allow("poll"),   allow("pidfd_send_signal"),
                                          allow("wait4")};

using host::FilterId;
constexpr std::span<const host::CallRule> callsOf(FilterId id) {
  return host::filterDefinition(id).extra;
}

constexpr Rights kServiceRights{.reads = kServiceReads,
                                .writes = kServiceWrites,
                                .creates = kServiceLists,
                                .removes = kServiceLists,
                                .starts = kServiceTools,
                                .extraCalls = kServiceCalls};
constexpr Rights kOldServerRights{
    .removes = kOldStartup, .starts = kOldServerTools, .extraCalls = kServiceCalls};

// The service commands start tools, which must not inherit a restriction: each confines a
// worker of its own to the row's paths instead of itself.
template <void (*Body)(const host::PathRights&), const Rights& rights>
bool split(const Args&) {
  Body(pathRights(rights));
  return true;
}

}  // namespace

const std::array<Command, 16> kCommands{{
    {"createSupportFolder",
     always<install::createSupportFolder>,
     {.creates = kSupportFolders,
      .extraCalls = callsOf(FilterId::createSupportFolder),
      .filter = FilterId::createSupportFolder}},
    {"fileChecks",
     fileChecks,
     {.reads = kSystemVersion,
      .writes = kVersionFiles,
      .creates = kVersionFiles,
      .removes = kVersionFiles,
      .extraCalls = callsOf(FilterId::fileChecks),
      .filter = FilterId::fileChecks}},
    {"startServer", split<server::startServer, kServiceRights>, kServiceRights},
    {"stopServer", split<server::stopServer, kServiceRights>, kServiceRights},
    {"stopServerOld", split<server::stopServerOld, kOldServerRights>, kOldServerRights},
    {"del-oldstartup",
     always<install::removeOldStartupItem>,
     {.removes = kOldStartup,
      .extraCalls = callsOf(FilterId::delOldStartup),
      .filter = FilterId::delOldStartup}},
    {"users",
     always<config::installUsers>,
     {.reads = kStagedPpp,
      .writes = kPppFiles,
      .creates = kPppMade,
      .removes = kPppRemoved,
      .extraCalls = callsOf(FilterId::users),
      .filter = FilterId::users}},
    {"show",
     always<config::showUsers>,
     {.writes = kUserListFile, .extraCalls = callsOf(FilterId::show), .filter = FilterId::show}},
    {"hide",
     always<config::hideUsers>,
     {.writes = kUserListFile, .extraCalls = callsOf(FilterId::hide), .filter = FilterId::hide}},
    {"remote-access",
     always<config::installRemoteAccess>,
     {.reads = kStagedRemoteAccessFile,
      .creates = kRemoteAccessMade,
      .removes = kRemoteAccessRemoved,
      .extraCalls = callsOf(FilterId::remoteAccess),
      .filter = FilterId::remoteAccess}},
    {"copystartup",
     always<config::copyStartup>,
     {.reads = kStagedServiceListsAndLock,
      .creates = kServiceListsMade,
      .removes = kStagedServiceLists,
      .extraCalls = callsOf(FilterId::copyStartup),
      .filter = FilterId::copyStartup}},
    {"del-users",
     always<config::removeUsers>,
     {.removes = kPppFolder,
      .extraCalls = callsOf(FilterId::delUsers),
      .filter = FilterId::delUsers}},
    {"keychain",
     storeKeychainSecret,
     {.reads = kKeychainReads,
      .writes = kKeychainFolder,
      .creates = kKeychainMade,
      .removes = kKeychainFolder,
      .extraCalls = callsOf(FilterId::keychain),
      .filter = FilterId::keychain,
      .secretArgument = 2}},
    {"directory",
     enrolKeyAgent,
     {.starts = kEnrolmentTools, .extraCalls = kEnrolCalls, .secretArgument = 3},
     Status::zeroOr255},
    {"delvpnkey",
     deleteVpnKey,
     {.reads = kKeychainReads,
      .writes = kKeychainFolder,
      .creates = kKeychainFolder,
      .removes = kKeychainFolder,
      .extraCalls = callsOf(FilterId::delVpnKey),
      .filter = FilterId::delVpnKey},
     Status::zeroOr255},
    {"uninstall",
     uninstall,
     {.reads = kUninstallReads,
      .writes = kKeychainFolder,
      .creates = kKeychainFolder,
      .removes = kUninstalled,
      .extraCalls = callsOf(FilterId::uninstall),
      .filter = FilterId::uninstall},
     Status::zeroOr255},
}};

const Command* findCommand(std::string_view word) {
  for (const Command& c : kCommands) {
    if (c.word == word) return &c;
  }
  return nullptr;
}

int dispatch(const Args& args, std::span<const Command> table) {
  // Never the word itself when it is none: a caller may have put a secret there.
  std::string_view ran = "no command";
  int status = 0;
  // Every row is tested, with no else-chain; the words differ, so at most one body runs.
  for (const Command& c : table) {
    const std::optional<std::string_view> word = commandWord(args);
    if (!word || *word != c.word) continue;
    ran = c.word;
    if (!runDurably(c, args)) {
      status = -1;
      break;
    }
  }
  host::logRun(ran, host::callerUid(), status == 0);
  return status;
}

int refuse(const Args& args, std::span<const Command> table) {
  const std::optional<std::string_view> word = commandWord(args);
  for (const Command& c : table) {
    if (word && *word == c.word && c.status == Status::zeroOr255) return -1;
  }
  return 0;
}

}  // namespace dispatch
