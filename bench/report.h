// The benchmarks' results: one row per figure, the peak memory of every command run, and
// their output as the README's table or as JSON.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_root.h"

namespace bench {

// "1.07": a number with a fixed count of decimals.
std::string fixed(double value, int decimals = 2);
// A measurement as quon-bench-run reports it.
nlohmann::ordered_json toJson(const Measurement& m);

struct Row {
  std::string figure;
  std::string measured;
  std::string reference;
  std::string result;  // the ratio column: "1.07x", "+5.07 ms"
  std::string target = "-";
  std::optional<bool> met{};  // empty: the figure has no target
  int helperFailed = 0;       // failed runs of either side
  int referenceFailed = 0;
  nlohmann::ordered_json raw{};  // the measurements behind the row
};

class Report {
 public:
  // A row for the paired ratio of `m`, met when it is at most `target`; without a target, a
  // row that only shows it.
  void addRatio(std::string figure, std::string measured, std::string reference,
                const Measurement& m, std::optional<double> target = std::nullopt);
  void add(Row row) { rows_.push_back(std::move(row)); }

  // The peak memory of a command's run. `emptyAlongside` is the do-nothing program's, when
  // that was the other side of the pairing; the others count against the smallest of those.
  void noteMemory(std::string command, long kib, std::optional<long> emptyAlongside);
  // Adds the row of the largest peak above the do-nothing program; `every` names it "every
  // command" rather than "the commands run".
  void addPeakMemory(bool every);

  void printTable(std::FILE* out, const std::string& machine) const;
  [[nodiscard]] nlohmann::ordered_json json(const std::string& machine) const;

 private:
  struct MemoryNote {
    std::string command;
    long kib;
    std::optional<long> reference;
  };
  [[nodiscard]] std::vector<std::pair<std::string, long>> memoryAboveEmpty() const;

  std::vector<Row> rows_;
  std::vector<MemoryNote> memory_;
  std::optional<long> emptyKib_;
};

}  // namespace bench
