#include "qev/live/wrapper/lifecycle_cases.hpp"

#include <chrono>

#include "qev/live/wrapper/lifecycle.hpp"
#include "selfcheck/harness/check.hpp"

namespace qev::live::wrapper::lifecycle::tests {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// |a - b|, computed without going negative.
platform::MonotonicClock::duration distance(platform::MonotonicClock::time_point a,
                                            platform::MonotonicClock::time_point b) {
  return a > b ? a - b : b - a;
}

}  // namespace

void epoch_roundtrip_recent() {
  const auto instant = platform::monotonic_now();
  const auto back = epoch_to_instant(instant_to_epoch(instant));
  const auto drift = duration_cast<seconds>(distance(instant, back)).count();
  CASE_CHECK(drift <= 2, "epoch roundtrip drift > 2s: ", std::to_string(drift), "s");
}

void epoch_to_instant_future_epoch_returns_now() {
  const auto converted = epoch_to_instant(9'999'999'999);
  CASE_CHECK(distance(converted, platform::monotonic_now()) < seconds(2),
             "future epoch should clamp to ~now");
}

}  // namespace qev::live::wrapper::lifecycle::tests
