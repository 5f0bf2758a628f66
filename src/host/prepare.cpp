#include "host/prepare.h"

#include "host/identity.h"
#include "host/notify.h"
#include "host/plist.h"
#include "host/xml_decoding.h"

namespace host {

bool prepare(const Preparation& needs) {
  bool loaded = true;
  if (needs.propertyLists) {
    loaded = loadLibplist() && loaded;
    openCommonConverters();
  }
  if (needs.bus) loaded = loadLibsystemd() && loaded;
  if (needs.identities) {
    // Both are kept for the rest of the process.
    (void)rootUid();
    (void)wheelGid();
  }
  return loaded;
}

}  // namespace host
