// The benchmark's figures as CSV (and TSV) files for scripts/plots.sh, which draws the
// pictures of docs/performance.md from them with gnuplot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// The latency distribution of the multi-process workload, every operation
// together: one row per bin, bins a tenth of a decade wide from 0.01 ms up to
// the slowest call, with the share of calls (in %) in each bin under both
// kinds of waiting.
//   bin_low_ms,bin_high_ms,queue_percent,sqlite_only_percent
std::string latency_histogram_csv(const std::vector<std::int64_t>& queue_ns,
                                  const std::vector<std::int64_t>& sqlite_only_ns);

// The same calls as percentiles (50, 90, 99, 99.9, 100):
//   percentile,queue_ms,sqlite_only_ms
std::string latency_percentiles_csv(const std::vector<std::int64_t>& queue_ns,
                                    const std::vector<std::int64_t>& sqlite_only_ns);

struct RatioRow {
  std::string label;
  double value = 0;
  std::string target;  // "<= 0.7", ">= 20" or "report"
};

// One row per ratio, tab-separated (labels hold commas): label, value, target.
std::string ratios_tsv(const std::vector<RatioRow>& rows);

// Writes `text` as `dir`/`name` through a temporary sibling renamed over the
// name, so a link planted there is replaced rather than followed. False, with
// a message on standard error, when it cannot.
bool write_plot_file(const std::filesystem::path& dir, const std::string& name,
                     const std::string& text);

}  // namespace bench
