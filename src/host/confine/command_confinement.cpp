#include "host/confine/command_confinement.h"

#include <cstring>

#include "host/confine/compiled_filters.h"
#include "host/log/log.h"

namespace host {
namespace {

// The process's own memory, which sets the limit of the parse children it makes.
constexpr const char* kOwnSizes = "/proc/self/statm";

#ifdef QUON_SANITIZED
// The leak check reads the process's maps and threads under /proc when the helper ends.
constexpr const char* kBaseReads[] = {"/usr/lib/", "/etc/ld.so.cache", "/etc/passwd", kOwnSizes,
                                      "/proc/"};
#else
constexpr const char* kBaseReads[] = {"/usr/lib/", "/etc/ld.so.cache", "/etc/passwd", kOwnSizes};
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
#ifdef QUON_UNCONFINED
  (void)rights;
  (void)calls;
  return;  // a build that measures what the confinement costs
#endif
  openLogNow();
  restrictPaths(rights);
  if (!loadFilter(calls)) logRefusal("seccomp", "refused by the kernel");
}

}  // namespace host
