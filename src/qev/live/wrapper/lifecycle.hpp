// Launch moments as the wrapper stores them. The wrapper measures time on
// the monotonic clock, but a monotonic instant means nothing to another
// process or after a restart, so a launch is stored as whole seconds since
// the Unix epoch and turned back into an instant when read. Sub-second parts
// are dropped both ways; a wall clock before 1970 reads as 0.
// Nothing here throws, reads the environment or keeps state.
//
// Example:
//   namespace lifecycle = qev::live::wrapper::lifecycle;
//   const std::int64_t epoch = lifecycle::instant_to_epoch(qev::platform::monotonic_now());
//   // About now, on this run's clock:
//   const auto instant = lifecycle::epoch_to_instant(epoch);
#pragma once

#include <cstdint>

#include "qev/platform/clock.hpp"

namespace qev::live::wrapper::lifecycle {

// The wall-clock second at which `instant` happened: now minus the whole
// seconds elapsed since it (an instant in the future counts as now).
std::int64_t instant_to_epoch(platform::MonotonicClock::time_point instant);

// The monotonic instant of the given epoch second, never later than the call:
// a future (or current) epoch gives now, and so does an epoch further back
// than the monotonic clock's origin.
platform::MonotonicClock::time_point epoch_to_instant(std::int64_t epoch);

}  // namespace qev::live::wrapper::lifecycle
