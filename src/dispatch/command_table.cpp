#include "dispatch/command_table.h"

#include "config/staged_files.h"
#include "config/user_list.h"
#include "directory/enrol.h"
#include "host/base/utf8.h"
#include "host/fs/folder_syncs.h"
#include "host/log/log.h"
#include "host/proc/identity.h"
#include "install/support_folder.h"
#include "install/uninstall.h"
#include "keychain/shared_secret.h"
#include "names.h"
#include "server/service_control.h"

namespace dispatch {
namespace {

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

// Runs a body; the folders whose entries it removed or rewrote are synced once each before the
// command ends, so that its changes survive a power cut.
bool runDurably(const Command& c, const Args& args) {
  host::DeferredFolderSyncs syncs;
  const bool ok = c.run(args);
  (void)syncs.flush();
  return ok;
}

}  // namespace

const std::array<Command, 16> kCommands{{
    {"createSupportFolder", always<install::createSupportFolder>},
    {"fileChecks", fileChecks},
    {"startServer", always<server::startServer>},
    {"stopServer", always<server::stopServer>},
    {"stopServerOld", always<server::stopServerOld>},
    {"del-oldstartup", always<install::removeOldStartupItem>},
    {"users", always<config::installUsers>},
    {"show", always<config::showUsers>},
    {"hide", always<config::hideUsers>},
    {"remote-access", always<config::installRemoteAccess>},
    {"copystartup", always<config::copyStartup>},
    {"del-users", always<config::removeUsers>},
    {"keychain", storeKeychainSecret},
    {"directory", enrolKeyAgent, Status::zeroOr255},
    {"delvpnkey", deleteVpnKey, Status::zeroOr255},
    {"uninstall", uninstall, Status::zeroOr255},
}};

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
