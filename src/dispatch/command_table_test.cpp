#include "dispatch/command_table.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "names.h"

namespace dispatch {
namespace {

using namespace names;

bool holds(Paths paths, std::string_view path) {
  return std::any_of(paths.begin(), paths.end(), [&](const char* p) { return path == p; });
}

// Whether `path` is `folder` or lies below it ("/a/b" below "/a" and "/a/").
bool isAtOrBelow(std::string_view path, std::string_view folder) {
  if (folder.ends_with('/')) folder.remove_suffix(1);
  return path == folder ||
         (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

bool coveredBy(Paths paths, std::string_view path) {
  return std::any_of(paths.begin(), paths.end(),
                     [&](const char* p) { return isAtOrBelow(path, p); });
}

const std::set<std::string_view> kStartNoTool = {
    "createSupportFolder", "fileChecks",  "del-oldstartup", "users",    "show",      "hide",
    "remote-access",       "copystartup", "del-users",      "keychain", "delvpnkey", "uninstall"};

TEST(CommandTable, RowsNameAbsolutePathsAndTheirWordsOnce) {
  std::set<std::string_view> words;
  for (const Command& c : kCommands) {
    SCOPED_TRACE(c.word);
    EXPECT_TRUE(words.insert(c.word).second) << "a second row for the word";
    for (Paths paths : {c.rights.reads, c.rights.writes, c.rights.creates, c.rights.removes}) {
      for (const char* p : paths) EXPECT_EQ(p[0], '/') << p;
    }
  }
  EXPECT_EQ(findCommand("hide"), &kCommands[8]);
  EXPECT_EQ(findCommand("Hide"), nullptr);
  EXPECT_EQ(findCommand(""), nullptr);
}

// The secret sits where the front-end puts it, and only these two words have one.
TEST(CommandTable, OnlyKeychainAndDirectoryHaveASecretArgument) {
  const std::map<std::string_view, std::size_t> expected = {{"keychain", 2}, {"directory", 3}};
  for (const Command& c : kCommands) {
    SCOPED_TRACE(c.word);
    const auto it = expected.find(c.word);
    if (it == expected.end()) {
      EXPECT_FALSE(c.rights.secretArgument);
    } else {
      EXPECT_EQ(c.rights.secretArgument, it->second);
    }
  }
}

bool names(std::span<const host::CallRule> calls, std::string_view name) {
  return std::any_of(calls.begin(), calls.end(),
                     [&](const host::CallRule& r) { return r.name == name; });
}

// The twelve start nothing, so they give up exec and run under their own compiled filter; the
// others name each program they run, and have no filter yet.
TEST(CommandTable, ProgramsStartedAreThoseOfTheServiceCommandsAndTheEnrolment) {
  const std::map<std::string_view, std::set<std::string_view>> started = {
      {"startServer", {kLaunchctl, kSysctl}},
      {"stopServer", {kLaunchctl, kSysctl}},
      {"stopServerOld", {kSysctl, kKillall}},
      {"directory", {kEnrolmentTool}},
  };
  for (const Command& c : kCommands) {
    SCOPED_TRACE(c.word);
    const std::set<std::string_view> starts(c.rights.starts.begin(), c.rights.starts.end());
    if (kStartNoTool.contains(c.word)) {
      EXPECT_TRUE(starts.empty());
      EXPECT_FALSE(names(c.rights.extraCalls, "execve"));
      ASSERT_TRUE(c.rights.filter);
      const host::FilterDefinition& filter = host::filterDefinition(*c.rights.filter);
      EXPECT_EQ(filter.name, c.word);
      EXPECT_EQ(filter.extra.data(), c.rights.extraCalls.data());
      EXPECT_EQ(filter.extra.size(), c.rights.extraCalls.size());
    } else {
      EXPECT_EQ(starts, started.at(c.word));
      EXPECT_TRUE(names(c.rights.extraCalls, "execve"));
      EXPECT_FALSE(c.rights.filter);
    }
  }
  EXPECT_EQ(kStartNoTool.size() + started.size(), kCommands.size());
}

// A platform folder is made with the missing ones above it: a row that makes one makes each
// platform folder above it too.
TEST(CommandTable, APlatformFolderIsMadeWithThoseAboveIt) {
  for (const Command& c : kCommands) {
    SCOPED_TRACE(c.word);
    for (const char* made : c.rights.creates) {
      const std::string folder = made;
      if (std::find(kPlatformFolders.begin(), kPlatformFolders.end(), folder) ==
          kPlatformFolders.end()) {
        continue;
      }
      for (const char* above : kPlatformFolders) {
        if (isAtOrBelow(folder, std::string(above) + "/")) {
          EXPECT_TRUE(holds(c.rights.creates, above)) << folder << " without " << above;
        }
      }
    }
  }
}

// What each body touches, as the commands' documentation lists it: a row that loses a path
// would leave its command refused once it is confined.
TEST(CommandTable, EachRowCoversThePathsItsBodyTouches) {
  struct Touch {
    std::string_view word;
    enum Kind { read, write, create, remove } kind;
    const char* path;
  };
  const std::string lock = std::string(kInstallLockDir) + "/" + kInstallLockName;
  const Touch touches[] = {
      {"createSupportFolder", Touch::create, kSupportFolder},
      {"createSupportFolder", Touch::create, kApplicationSupport},
      {"fileChecks", Touch::read, kSystemVersionPlist},
      {"fileChecks", Touch::create, kVersionFile},
      {"fileChecks", Touch::create, kUpgradeMarker},
      {"del-oldstartup", Touch::remove, "/Library/StartupItems/Quon"},
      {"del-oldstartup", Touch::remove, "/Library/StartupItems/Quon/a/b"},
      {"users", Touch::read, kStagedUserList},
      {"users", Touch::read, kStagedChapSecrets},
      {"users", Touch::remove, kStagedUserList},
      {"users", Touch::remove, kStagedChapSecrets},
      {"users", Touch::create, kPppDir},
      {"users", Touch::create, kUserList},
      {"users", Touch::create, kChapSecrets},
      {"users", Touch::write, kUserList},
      {"users", Touch::write, kChapSecrets},
      {"show", Touch::write, kUserList},
      {"hide", Touch::write, kUserList},
      {"remote-access", Touch::read, kStagedRemoteAccess},
      {"remote-access", Touch::create, kInstallLockDir},
      {"remote-access", Touch::read, lock.c_str()},
      {"remote-access", Touch::create, lock.c_str()},
      {"users", Touch::create, kInstallLockDir},
      {"users", Touch::read, lock.c_str()},
      {"users", Touch::create, lock.c_str()},
      {"copystartup", Touch::create, kInstallLockDir},
      {"copystartup", Touch::read, lock.c_str()},
      {"copystartup", Touch::create, lock.c_str()},
      {"remote-access", Touch::remove, kStagedRemoteAccess},
      {"remote-access", Touch::create, kRemoteAccessPlist},
      {"copystartup", Touch::read, kStagedL2tp},
      {"copystartup", Touch::read, kStagedPptp},
      {"copystartup", Touch::remove, kStagedL2tp},
      {"copystartup", Touch::remove, kStagedPptp},
      {"copystartup", Touch::create, kL2tpPlist},
      {"copystartup", Touch::create, kPptpPlist},
      {"del-users", Touch::remove, kUserList},
      {"del-users", Touch::remove, kPppDir},
      {"keychain", Touch::read, kSystemKeychain},
      {"keychain", Touch::read, kSystemKey},
      {"keychain", Touch::create, kSystemKeychain},
      {"keychain", Touch::create, kSystemKey},
      {"keychain", Touch::write, kSystemKeychain},
      {"delvpnkey", Touch::read, kSystemKeychain},
      {"delvpnkey", Touch::write, kSystemKeychain},
      {"uninstall", Touch::remove, kUserList},
      {"uninstall", Touch::remove, kPppDir},
      {"uninstall", Touch::remove, kRemoteAccessPlist},
      {"uninstall", Touch::remove, kL2tpPlist},
      {"uninstall", Touch::remove, kPptpPlist},
      {"uninstall", Touch::remove, kVersionFile},
      {"uninstall", Touch::read, kSupportFolder},
      {"uninstall", Touch::write, kSystemKeychain},
      {"startServer", Touch::read, kRemoteAccessPlist},
      {"startServer", Touch::create, kL2tpPlist},
      {"stopServer", Touch::read, kRemoteAccessPlist},
      {"stopServer", Touch::create, kPptpPlist},
      {"stopServerOld", Touch::remove, "/Library/StartupItems/Quon/x"},
  };
  for (const Touch& t : touches) {
    SCOPED_TRACE(std::string(t.word) + " " + t.path);
    const Command* c = findCommand(t.word);
    ASSERT_NE(c, nullptr);
    const Paths paths[] = {c->rights.reads, c->rights.writes, c->rights.creates, c->rights.removes};
    EXPECT_TRUE(coveredBy(paths[t.kind], t.path));
  }
  // And nothing beyond: no row may reach the others' files.
  EXPECT_FALSE(coveredBy(findCommand("hide")->rights.writes, kChapSecrets));
  EXPECT_FALSE(coveredBy(findCommand("del-users")->rights.removes, kSupportFolder));
  EXPECT_FALSE(coveredBy(findCommand("copystartup")->rights.removes, kL2tpPlist));
  EXPECT_TRUE(findCommand("directory")->rights.writes.empty());
}

}  // namespace
}  // namespace dispatch
