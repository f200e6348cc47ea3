#include "qev/live/wrapper/lifecycle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace {

using namespace std::chrono_literals;
using qev::live::wrapper::lifecycle::epoch_to_instant;
using qev::live::wrapper::lifecycle::instant_to_epoch;
using std::chrono::duration_cast;
using std::chrono::seconds;

std::int64_t wall_seconds() {
  return duration_cast<seconds>(qev::platform::wall_now().time_since_epoch()).count();
}

// Whether `instant` lies within `tolerance` of `expected`.
bool near(qev::platform::MonotonicClock::time_point instant,
          qev::platform::MonotonicClock::time_point expected,
          qev::platform::MonotonicClock::duration tolerance) {
  return instant > expected ? instant - expected <= tolerance : expected - instant <= tolerance;
}

TEST(LaunchEpoch, InstantsBecomeWallClockSeconds) {
  const auto now = qev::platform::monotonic_now();
  EXPECT_NEAR(instant_to_epoch(now), wall_seconds(), 1);
  // Only whole elapsed seconds count; an instant in the future counts as now.
  EXPECT_NEAR(instant_to_epoch(now - 100s), wall_seconds() - 100, 1);
  EXPECT_NEAR(instant_to_epoch(now + 1h), wall_seconds(), 1);
}

TEST(LaunchEpoch, EpochsNotInThePastGiveNow) {
  const std::int64_t wall = wall_seconds();
  for (std::int64_t epoch :
       {wall, wall + 1, std::int64_t{9'999'999'999}, std::numeric_limits<std::int64_t>::max()}) {
    const auto converted = epoch_to_instant(epoch);
    EXPECT_TRUE(near(converted, qev::platform::monotonic_now(), 1s)) << epoch;
    EXPECT_LE(converted, qev::platform::monotonic_now()) << epoch;
  }
}

TEST(LaunchEpoch, EpochsBeforeTheMonotonicOriginGiveNow) {
  // The monotonic clock starts well after 1970, so these all lie before it.
  for (std::int64_t epoch :
       {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_TRUE(near(epoch_to_instant(epoch), qev::platform::monotonic_now(), 1s)) << epoch;
  }
}

TEST(LaunchEpoch, RecentEpochsGoBackByTheirAge) {
  const auto expected = qev::platform::monotonic_now() - 30s;
  EXPECT_TRUE(near(epoch_to_instant(wall_seconds() - 30), expected, 2s));
}

}  // namespace
