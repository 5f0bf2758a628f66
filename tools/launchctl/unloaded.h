// The jobs unloaded since the machine started. launchd loads an enabled job again only at the
// next boot, but systemd runs the generator at every daemon-reload too: it leaves these out.
// The marks live in /run, which every boot empties, beside the override store's lock.
#pragma once

#include <string>

namespace launchctl {

// Marks the job's unit as unloaded; the folder (root's alone) must be there.
void markUnloaded(const std::string& folder, const std::string& unitName);
// Takes the mark away, as load does.
void clearUnloaded(const std::string& folder, const std::string& unitName);
[[nodiscard]] bool isUnloaded(const std::string& folder, const std::string& unitName);

}  // namespace launchctl
