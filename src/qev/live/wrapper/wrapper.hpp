// The live wrapper keeps an agent session alive by sending it a pulse at a
// regular period. This header holds how it picks the length of its next wait
// (the configured period, replaced once by a one-shot override) and the
// contracts it shares with the poll command it runs.
//
// Nothing here throws but std::bad_alloc, reads the environment or keeps
// state.
//
// Example:
//   qev::live::wrapper::WrapperState state;
//   state.pulse_period = 300;
//   state.pulse_override = 60;
//   const std::uint64_t first = qev::live::wrapper::select_pulse_period(state);  // 60
//   const std::uint64_t then = qev::live::wrapper::select_pulse_period(state);   // 300
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qev/common/duration.hpp"
#include "qev/common/handoff.hpp"
#include "qev/platform/clock.hpp"

namespace qev::live::wrapper {

// Exit status of the poll command that tells the wrapper to defer. The poll
// command exits with this very constant.
inline constexpr int POLL_EXIT_DEFER = 2;

// The wrapper marks the processes it starts with the variable named by
// common::handoff::UNDER_WRAPPER_ENV, the constant the poll command reads.

// What one live wrapper run works with.
struct WrapperState {
  std::string agent_id;            // the agent the wrapper keeps alive
  std::string psyche_id;           // its psyche companion: agent_id + "-psyche"
  std::string psyche_session;      // the companion's session name in the multiplexer
  std::string session_uuid;        // the agent-side conversation; empty until known
  std::filesystem::path log_path;  // where the agent's log goes
  std::filesystem::path exe_path;  // the executable that started the wrapper
  std::string agent_command;       // the agent program the wrapper launches
  platform::MonotonicClock::time_point started_at;  // when this run began
  std::int64_t last_fresh_launch_epoch = 0;         // seconds since 1970; 0 before the first launch
  bool echo_fired = false;  // an echo went out for the current idle sentinel

  std::uint64_t pulse_period = 0;               // seconds between pulses
  std::optional<std::uint64_t> pulse_override;  // seconds; used for the next wait only
};

// The number of seconds to wait before the next pulse: the override when one
// is set, which this call consumes, else the period. The period itself never
// changes here.
std::uint64_t select_pulse_period(WrapperState& state);

// The override for the next wait when the agent has already been idle for
// `context` (the age of its idle sentinel): the time left until the echo
// window (ECHO_COMMUNE_WINDOW) ends, so the next pulse lands as the echo
// becomes due. A pulse sooner than SHORT_PULSE_FLOOR is pointless churn, so
// the result never goes below it; it is whole seconds rounded up, so the pulse
// never comes before the window is over. A 14-minute context gives 60 s.
std::uint64_t override_for_context(common::Duration context);

}  // namespace qev::live::wrapper
