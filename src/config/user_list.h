// Access to the installed user list.
#pragma once

namespace config {

void showUsers();    // "show"
void hideUsers();    // "hide"
void removeUsers();  // "del-users"

}  // namespace config
