#include "install/uninstall.h"

namespace install {

bool uninstall() { return true; }

}  // namespace install
