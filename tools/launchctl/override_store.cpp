#include "override_store.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "host/fs/atomic_file.h"
#include "host/fs/files.h"
#include "host/fs/platform_folders.h"
#include "list_file.h"

namespace launchctl {
namespace {

constexpr host::Mode kStoreMode = 0600;

}  // namespace

std::optional<Overrides> readOverrides(const char* path, std::string& problem) {
  const ListReading store = readList(path);
  switch (store.status) {
    case ListReading::Status::missing:
      return Overrides();
    case ListReading::Status::read:
      if ((store.file.permissions & 077) == 0) return Overrides::fromDictionary(store.dictionary);
      problem = std::string(path) + ": readable by others than root (skipping)";
      return std::nullopt;
    case ListReading::Status::dubious:
      problem = std::string(path) + ": " + kDubiousMessage;
      return std::nullopt;
    case ListReading::Status::unreadable:
      break;
  }
  problem = std::string(path) + ": not a property list that can be read";
  return std::nullopt;
}

bool writeOverrides(const char* path, const Overrides& overrides, std::string& problem) {
  const std::optional<host::PathParts> parts = host::splitPath(path);
  if (!parts) {
    problem = std::string(path) + ": not a file's path";
    return false;
  }
  const std::array<const char*, 1> creatable{parts->dir.c_str()};
  if (const int r = host::makeFolder(parts->dir, creatable); r < 0) {
    problem = parts->dir + ": cannot be made: " + std::strerror(-r);
    return false;
  }
  if (!host::writeFileAtomically(path, overrides.xml(), kStoreMode)) {
    problem = std::string(path) + ": cannot be written";
    return false;
  }
  return true;
}

}  // namespace launchctl
