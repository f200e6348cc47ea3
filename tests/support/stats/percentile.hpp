// Latency percentiles, shared by the spool's stress test and its benchmark
// workload so that both report the same figure for the same samples.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_support {

// The nearest-rank value at `fraction` (0.5 the median, 0.99 the 99th
// percentile) of nanosecond samples, in milliseconds; 0 without samples.
inline double percentile_ms(std::vector<std::int64_t> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size()));
  rank = std::min(rank, values.size() - 1);
  return static_cast<double>(values[rank]) / 1e6;
}

}  // namespace test_support
