#include "host/journal/journal.h"

#include <time.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include <systemd/sd-journal.h>

#include "host/base/library_functions.h"

namespace host {
namespace {

// clang-format off
#define QUON_SDJOURNAL_FUNCTIONS(X)                                                         \
  X(sd_journal_open) X(sd_journal_close) X(sd_journal_add_match)                            \
  X(sd_journal_seek_realtime_usec) X(sd_journal_next) X(sd_journal_get_realtime_usec)       \
  X(sd_journal_get_data)
QUON_LIBRARY_FUNCTIONS(SdJournal, QUON_SDJOURNAL_FUNCTIONS);
// clang-format on

const SdJournal* sdJournal() { return loadFunctions<SdJournal>(QUON_LIBSYSTEMD_SONAME); }

struct CloseJournal {
  decltype(&::sd_journal_close) close;
  void operator()(sd_journal* j) const { close(j); }
};
using Journal = std::unique_ptr<sd_journal, CloseJournal>;

std::uint64_t realtimeUsec() {
  timespec ts{};
  (void)::clock_gettime(CLOCK_REALTIME, &ts);
  return std::uint64_t(ts.tv_sec) * 1'000'000 + std::uint64_t(ts.tv_nsec) / 1'000;
}

Journal openLocal(const SdJournal& f) {
  sd_journal* raw = nullptr;
  if (f.sd_journal_open(&raw, SD_JOURNAL_LOCAL_ONLY) < 0)
    return Journal(nullptr, {f.sd_journal_close});
  return Journal(raw, {f.sd_journal_close});
}

// Matches on two fields: the journal takes entries that have both.
bool matchOnly(const SdJournal& f, sd_journal* j, const std::string& identifier, int priority) {
  const std::string id = "SYSLOG_IDENTIFIER=" + identifier;
  const std::string pri = "PRIORITY=" + std::to_string(priority);
  return f.sd_journal_add_match(j, id.data(), id.size()) >= 0 &&
         f.sd_journal_add_match(j, pri.data(), pri.size()) >= 0;
}

std::optional<std::string> message(const SdJournal& f, sd_journal* j) {
  const void* data = nullptr;
  std::size_t size = 0;
  if (f.sd_journal_get_data(j, "MESSAGE", &data, &size) < 0) return std::nullopt;
  constexpr std::string_view kField = "MESSAGE=";
  const std::string_view field(static_cast<const char*>(data), size);
  if (!field.starts_with(kField)) return std::nullopt;
  return std::string(field.substr(kField.size()));
}

}  // namespace

std::optional<JournalMessages> recentJournalMessages(const char* identifier, int priority,
                                                     std::chrono::seconds window,
                                                     std::size_t limit) {
  const SdJournal* f = sdJournal();
  if (f == nullptr) return std::nullopt;
  const Journal j = openLocal(*f);
  if (!j || !matchOnly(*f, j.get(), identifier, priority)) return std::nullopt;
  const std::uint64_t since =
      realtimeUsec() - std::uint64_t(std::chrono::microseconds(window).count());
  if (f->sd_journal_seek_realtime_usec(j.get(), since) < 0) return std::nullopt;
  JournalMessages out;
  while (f->sd_journal_next(j.get()) > 0) {
    std::uint64_t at = 0;
    // Files are merged by order, not by clock: an entry stamped before the window is skipped.
    if (f->sd_journal_get_realtime_usec(j.get(), &at) < 0 || at < since) continue;
    std::optional<std::string> text = message(*f, j.get());
    if (!text) continue;
    if (out.messages.size() == limit) {
      out.more = true;
      break;
    }
    out.messages.push_back(std::move(*text));
  }
  return out;
}

}  // namespace host
