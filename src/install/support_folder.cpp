#include "install/support_folder.h"

namespace install {

void createSupportFolder() {}
void recordVersion(std::string_view) {}
void removeOldStartupItem() {}

}  // namespace install
