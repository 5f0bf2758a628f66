/*
 * Turns paired measurements into result rows and prints them as a Markdown table or packs them
 * into JSON. Callers add rows and memory notes first, and both outputs then read the same stored
 * rows in the order they were added. Memory figures are worked out from the notes each time they
 * are needed, against a shared baseline, the smallest do-nothing peak noted. The peak memory row
 * is a snapshot, so it has to be added after the last note it should cover.
 */
#include "report.h"

#include <algorithm>
#include <utility>

namespace bench {
namespace {

// A row without a target shows "-", yet still lists its failed runs, as in "- (failed runs: 1
// helper, 0 reference)".
std::string metColumn(const Row& row) {
  std::string text = row.met ? (*row.met ? "yes" : "NO") : "-";
  if (row.helperFailed != 0 || row.referenceFailed != 0) {
    text += " (failed runs: " + std::to_string(row.helperFailed) + " helper, " +
            std::to_string(row.referenceFailed) + " reference)";
  }
  return text;
}

// A row without a target gets a JSON null for "met", which keeps it apart from a missed target's
// false.
nlohmann::ordered_json rowJson(const Row& row) {
  return {{"figure", row.figure},
          {"measured", row.measured},
          {"reference", row.reference},
          {"ratio", row.result},
          {"target", row.target},
          {"met", row.met ? nlohmann::ordered_json(*row.met) : nlohmann::ordered_json()},
          {"failed_runs", {{"helper", row.helperFailed}, {"reference", row.referenceFailed}}},
          {"measurements", row.raw}};
}

}  // namespace

std::string fixed(double value, int decimals) {
  char text[64];
  (void)std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Uses the same keys, in the same order, as the line quon-bench-run prints.
nlohmann::ordered_json toJson(const Measurement& m) {
  const auto side = [](const Side& s) {
    return nlohmann::ordered_json{
        {"ms", s.ms}, {"cpu_ms", s.cpuMs}, {"rss_kib", s.rssKib}, {"failed", s.failed}};
  };
  return {{"runs", m.runs},
          {"ratio", m.ratio},
          {"cpu_ratio", m.cpuRatio},
          {"a", side(m.a)},
          {"b", side(m.b)}};
}

void Report::addRatio(std::string figure, std::string measured, std::string reference,
                      const Measurement& m, std::optional<double> target) {
  Row row{std::move(figure), std::move(measured), std::move(reference), fixed(m.ratio) + "x"};
  if (target) {
    // Drops trailing zeros, then a bare point: 1.50 becomes "1.5" and 2.00 becomes "2". The point
    // stops the erasing, so 10.00 ends as "10" and not "1".
    std::string limit = fixed(*target, 2);
    limit.erase(limit.find_last_not_of('0') + 1);
    if (limit.back() == '.') limit.pop_back();
    row.target = "<= " + limit + "x";
    // A figure from runs that failed measures something else: it meets no target.
    row.met = m.ratio <= *target && m.a.failed == 0 && m.b.failed == 0;
  }
  // Side a of a measurement is the helper, side b the reference.
  row.helperFailed = m.a.failed;
  row.referenceFailed = m.b.failed;
  row.raw = toJson(m);
  rows_.push_back(std::move(row));
}

void Report::noteMemory(std::string command, long kib, std::optional<long> emptyAlongside) {
  // Keeps the minimum, so a smaller value noted later also lowers the baseline of earlier commands
  // that have none of their own.
  if (emptyAlongside && (!emptyKib_ || *emptyAlongside < *emptyKib_)) emptyKib_ = emptyAlongside;
  memory_.push_back({std::move(command), kib, emptyAlongside});
}

std::vector<std::pair<std::string, long>> Report::memoryAboveEmpty() const {
  std::vector<std::pair<std::string, long>> above;
  // The value_or argument below is evaluated for every note, so emptyKib_ must hold a value before
  // the loop.
  if (!emptyKib_) return above;
  for (const MemoryNote& note : memory_) {
    // Can be negative: 1700 KiB against 1750 gives -50.
    above.emplace_back(note.command, note.kib - note.reference.value_or(*emptyKib_));
  }
  return above;
}

void Report::addPeakMemory(bool every) {
  const auto above = memoryAboveEmpty();
  if (above.empty()) return;
  const auto peak = std::max_element(
      above.begin(), above.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
  // The limit is inclusive: 4096 KiB is exactly 4 MiB. The reference column shows the smallest
  // do-nothing peak, though the difference may have been taken against the command's own pairing.
  Row row{std::string("peak resident memory, ") + (every ? "every command" : "the commands run"),
          "+" + std::to_string(peak->second) + " KiB (" + peak->first + ")",
          "do-nothing program " + std::to_string(*emptyKib_) + " KiB",
          "+" + fixed(static_cast<double>(peak->second) / 1024) + " MiB",
          "<= +4 MiB",
          peak->second <= 4096};
  row.raw = {{"above_empty_kib", peak->second}, {"empty_kib", *emptyKib_}};
  rows_.push_back(std::move(row));
}

void Report::printTable(std::FILE* out, const std::string& machine) const {
  (void)std::fputs("\n| figure | measured | reference | ratio | target | met? |\n", out);
  (void)std::fputs("|---|---|---|---|---|---|\n", out);
  for (const Row& r : rows_) {
    (void)std::fprintf(out, "| %s | %s | %s | %s | %s | %s |\n", r.figure.c_str(),
                       r.measured.c_str(), r.reference.c_str(), r.result.c_str(), r.target.c_str(),
                       metColumn(r).c_str());
  }
  const auto above = memoryAboveEmpty();
  if (!above.empty()) {
    std::string details;
    for (const auto& [command, kib] : above) {
      // A negative number brings its own minus sign, so only the others get a plus.
      details += (details.empty() ? "" : ", ") + command + " " + (kib < 0 ? "" : "+") +
                 std::to_string(kib);
    }
    (void)std::fprintf(out, "\nPeak resident memory above the do-nothing program, KiB: %s.\n",
                       details.c_str());
  }
  (void)std::fprintf(out,
                     "\nMachine: %s. Times are medians over paired runs inside one sandbox, ratios "
                     "medians of the paired ratios. The helper runs as the front-end starts it "
                     "(real uid 1000, effective uid 0), and so do the references.\n",
                     machine.c_str());
}

nlohmann::ordered_json Report::json(const std::string& machine) const {
  // Starting from an explicit array, and an object below, gives [] and {} rather than null when
  // nothing was recorded.
  nlohmann::ordered_json figures = nlohmann::ordered_json::array();
  for (const Row& r : rows_) figures.push_back(rowJson(r));
  nlohmann::ordered_json memory = nlohmann::ordered_json::object();
  // A command noted twice keeps only its last value here, while the table lists both.
  for (const auto& [command, kib] : memoryAboveEmpty()) memory[command] = kib;
  return {{"machine", machine}, {"figures", figures}, {"memory_above_empty_kib", memory}};
}

}  // namespace bench
