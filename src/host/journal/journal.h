// The messages that a program sent to the system log and that the local journal kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct JournalMessages {
  std::vector<std::string> messages;  // oldest first
  bool more = false;                  // there were more than the limit; the newest are left out
};

// The MESSAGE of each entry of this machine's journal (the files under /run/log/journal and
// /var/log/journal that the effective user may read) with SYSLOG_IDENTIFIER `identifier` and
// PRIORITY `priority`, sent within the last `window`, at most `limit` of them. Nothing when
// libsystemd is missing or the journal cannot be opened.
[[nodiscard]] std::optional<JournalMessages> recentJournalMessages(const char* identifier,
                                                                   int priority,
                                                                   std::chrono::seconds window,
                                                                   std::size_t limit);

}  // namespace host
