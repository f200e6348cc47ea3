// What is left of a time budget, for the waits that take a count of
// milliseconds rather than a deadline (SQLite's busy wait, Windows waits).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "qev/platform/clock.hpp"

namespace qev::platform {

// Whole milliseconds until `deadline`, rounded up so a wait given them never
// ends before it; 0 once it has passed, and at most `most`, for waits whose
// count has a ceiling or a value that means "forever".
inline std::int64_t milliseconds_left(MonotonicClock::time_point deadline, std::int64_t most) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - monotonic_now());
  return std::clamp<std::int64_t>(left.count(), 0, most);
}

}  // namespace qev::platform
