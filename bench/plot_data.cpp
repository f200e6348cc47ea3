#include "plot_data.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "qev/platform/internal/staged_file.hpp"
#include "support/stats/percentile.hpp"

namespace bench {

namespace {

using test_support::percentile_ms;

constexpr double kFirstBinMs = 0.01;
constexpr int kBinsPerDecade = 10;

// The bin of a latency: 0 holds everything up to kFirstBinMs.
int bin_of(std::int64_t ns) {
  const double ms = static_cast<double>(ns) / 1e6;
  if (ms <= kFirstBinMs) return 0;
  return static_cast<int>(std::floor(std::log10(ms / kFirstBinMs) * kBinsPerDecade));
}

double bin_edge_ms(int bin) {
  return kFirstBinMs * std::pow(10.0, static_cast<double>(bin) / kBinsPerDecade);
}

std::vector<std::int64_t> counts(const std::vector<std::int64_t>& ns, int bins) {
  std::vector<std::int64_t> out(static_cast<std::size_t>(bins), 0);
  for (std::int64_t value : ns) ++out[static_cast<std::size_t>(bin_of(value))];
  return out;
}

double percent(std::int64_t part, std::size_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

std::string latency_histogram_csv(const std::vector<std::int64_t>& queue_ns,
                                  const std::vector<std::int64_t>& sqlite_only_ns) {
  int bins = 1;
  for (const auto* series : {&queue_ns, &sqlite_only_ns}) {
    for (std::int64_t value : *series) bins = std::max(bins, bin_of(value) + 1);
  }
  const std::vector<std::int64_t> queue = counts(queue_ns, bins);
  const std::vector<std::int64_t> sqlite_only = counts(sqlite_only_ns, bins);
  std::ostringstream out;
  out << "bin_low_ms,bin_high_ms,queue_percent,sqlite_only_percent\n" << std::setprecision(6);
  for (int bin = 0; bin < bins; ++bin) {
    const auto i = static_cast<std::size_t>(bin);
    out << (bin == 0 ? 0.0 : bin_edge_ms(bin)) << ',' << bin_edge_ms(bin + 1) << ','
        << percent(queue[i], queue_ns.size()) << ','
        << percent(sqlite_only[i], sqlite_only_ns.size()) << '\n';
  }
  return out.str();
}

std::string latency_percentiles_csv(const std::vector<std::int64_t>& queue_ns,
                                    const std::vector<std::int64_t>& sqlite_only_ns) {
  std::ostringstream out;
  out << "percentile,queue_ms,sqlite_only_ms\n" << std::setprecision(6);
  for (double p : {50.0, 90.0, 99.0, 99.9, 100.0}) {
    out << p << ',' << percentile_ms(queue_ns, p / 100) << ','
        << percentile_ms(sqlite_only_ns, p / 100) << '\n';
  }
  return out.str();
}

std::string ratios_tsv(const std::vector<RatioRow>& rows) {
  std::ostringstream out;
  out << "label\tvalue\ttarget\n" << std::setprecision(4);
  for (const RatioRow& row : rows)
    out << row.label << '\t' << row.value << '\t' << row.target << '\n';
  return out.str();
}

bool write_plot_file(const std::filesystem::path& dir, const std::string& name,
                     const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::filesystem::path target = dir / name;
  auto file = qev::platform::StagedFile::create(qev::platform::unique_sibling(target));
  if (file && file->write(text) && file->commit(target)) return true;
  if (file) file->discard();
  std::cerr << "spool_bench: cannot write " << target << '\n';
  return false;
}

}  // namespace bench
