#include "qev/live/wrapper/lifecycle.hpp"

#include <chrono>
#include <limits>

namespace qev::live::wrapper::lifecycle {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

std::int64_t wall_seconds() {
  const auto since_epoch = duration_cast<seconds>(platform::wall_now().time_since_epoch()).count();
  return since_epoch > 0 ? since_epoch : 0;
}

}  // namespace

std::int64_t instant_to_epoch(platform::MonotonicClock::time_point instant) {
  const auto now = platform::monotonic_now();
  const std::int64_t elapsed = now > instant ? duration_cast<seconds>(now - instant).count() : 0;
  return wall_seconds() - elapsed;
}

platform::MonotonicClock::time_point epoch_to_instant(std::int64_t epoch) {
  const auto now = platform::monotonic_now();
  const std::int64_t wall = wall_seconds();
  // wall is never negative, so only an epoch far back can overflow the
  // difference, and such an epoch is certainly before the clock's origin.
  if (epoch < 0 && wall > std::numeric_limits<std::int64_t>::max() + epoch) return now;
  const std::int64_t age = wall - epoch;
  if (age <= 0) return now;
  const std::int64_t since_origin = duration_cast<seconds>(now.time_since_epoch()).count();
  if (age > since_origin) return now;
  return now - seconds(age);
}

}  // namespace qev::live::wrapper::lifecycle
