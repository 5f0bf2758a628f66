#include "host/confine/command_confinement.h"

#include <cstring>

#include "host/confine/compiled_filters.h"
#include "host/log/log.h"

namespace host {
namespace {

#ifdef QUON_SANITIZED
// The leak check reads the process's maps and threads under /proc when the helper ends.
constexpr const char* kBaseReads[] = {"/usr/lib/", "/etc/ld.so.cache", "/etc/passwd", "/proc/"};
#else
constexpr const char* kBaseReads[] = {"/usr/lib/", "/etc/ld.so.cache", "/etc/passwd"};
#endif

void restrictPaths(const PathRights& rights) {
  LandlockRuleset ruleset;
  if (ruleset.abi() == 0) {
    logRefusal("landlock", "not available in this kernel");
    return;
  }
  const int baseError = addPathRules(ruleset, {.reads = kBaseReads});
  const int rowError = addPathRules(ruleset, rights);
  if (baseError != 0 || rowError != 0)
    logFailure("landlock rule", -(baseError ? baseError : rowError));
  switch (ruleset.restrictSelf()) {
    case Restriction::enforced:
      return;
    case Restriction::unavailable:
      logRefusal("landlock", "this kernel cannot honour the rules");
      return;
    case Restriction::failed:
      logRefusal("landlock", "refused by the kernel");
      return;
  }
}

}  // namespace

void confineInProcess(const PathRights& rights, FilterId calls) {
  openLogNow();
  restrictPaths(rights);
  if (!loadFilter(calls)) logRefusal("seccomp", "refused by the kernel");
}

}  // namespace host
