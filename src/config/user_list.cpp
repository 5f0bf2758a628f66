#include "config/user_list.h"

namespace config {

void showUsers() {}
void hideUsers() {}
void removeUsers() {}

}  // namespace config
