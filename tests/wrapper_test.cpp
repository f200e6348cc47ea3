#include "qev/live/wrapper/wrapper.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "qev/common/duration.hpp"

namespace {

using qev::common::Duration;
using qev::live::wrapper::override_for_context;
using qev::live::wrapper::select_pulse_period;
using qev::live::wrapper::WrapperState;

TEST(PulseSelection, OverrideSetAgainAfterUseIsUsedOnceMore) {
  WrapperState state;
  state.pulse_period = 1200;
  EXPECT_EQ(select_pulse_period(state), 1200u);
  EXPECT_EQ(select_pulse_period(state), 1200u);
  state.pulse_override = 120;
  EXPECT_EQ(select_pulse_period(state), 120u);
  EXPECT_FALSE(state.pulse_override.has_value());
  EXPECT_EQ(select_pulse_period(state), 1200u);
  state.pulse_override = 0;  // an override of zero is still an override
  EXPECT_EQ(select_pulse_period(state), 0u);
  EXPECT_EQ(select_pulse_period(state), 1200u);
  EXPECT_EQ(state.pulse_period, 1200u);
}

TEST(PulseSelection, OverrideFromContext) {
  struct Row {
    Duration context;
    std::uint64_t expected;
  };
  const Row rows[] = {
      {Duration::from_secs(0), 900},              // a whole window ahead
      {Duration::from_secs(10 * 60), 300},        //
      {Duration::from_secs(13 * 60), 120},        //
      {Duration{13 * 60 + 59, 500'000'000}, 61},  // 60.5 s left rounds up
      {Duration::from_secs(14 * 60), 60},         // exactly the floor
      {Duration::from_secs(14 * 60 + 30), 60},    // below the floor
      {Duration::from_secs(15 * 60), 60},         // window over
      {Duration::from_secs(60 * 60), 60},         //
      {Duration::max(), 60},                      // no overflow
      {Duration{0, 1}, 900},                      // 899.999999999 s rounds up
  };
  for (const Row& row : rows)
    EXPECT_EQ(override_for_context(row.context), row.expected)
        << row.context.secs << "s " << row.context.nanos << "ns";
}

}  // namespace
