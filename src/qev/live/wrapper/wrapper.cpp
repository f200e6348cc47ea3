#include "qev/live/wrapper/wrapper.hpp"

#include <algorithm>

#include "qev/live/wrapper/echo_fire.hpp"

namespace qev::live::wrapper {

std::uint64_t select_pulse_period(WrapperState& state) {
  if (state.pulse_override) {
    const std::uint64_t once = *state.pulse_override;
    state.pulse_override.reset();
    return once;
  }
  return state.pulse_period;
}

std::uint64_t override_for_context(common::Duration context) {
  const common::Duration left = common::saturating_sub(echo_fire::ECHO_COMMUNE_WINDOW, context);
  const std::uint64_t left_secs = left.secs + (left.nanos > 0 ? 1 : 0);
  return std::max(left_secs, echo_fire::SHORT_PULSE_FLOOR.secs);
}

}  // namespace qev::live::wrapper
