#include "qev/live/wrapper/wrapper_cases.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "qev/common/duration.hpp"
#include "qev/common/handoff.hpp"
#include "qev/live/wrapper/echo_fire.hpp"
#include "qev/live/wrapper/wrapper.hpp"
#include "qev/platform/clock.hpp"
#include "qev/platform/internal/path.hpp"
#include "selfcheck/harness/check.hpp"

namespace qev::live::wrapper::tests {
namespace {

using namespace std::string_view_literals;
using common::Duration;
namespace fs = std::filesystem;

fs::path wrapper_path(std::string_view text) {
  return platform::path_from_utf8(text).value();
}

WrapperState fixture(std::optional<std::uint64_t> pulse_override) {
  return WrapperState{
      .agent_id = "t",
      .psyche_id = "t-psyche",
      .psyche_session = "t-psyche-0-00-00",
      .session_uuid = "",
      .log_path = wrapper_path("/nonexistent-test.log"),
      .exe_path = wrapper_path("/nonexistent-exe"),
      .agent_command = "claude",
      .started_at = platform::monotonic_now(),
      .last_fresh_launch_epoch = 0,
      .echo_fired = false,
      .pulse_period = 1200,
      .pulse_override = pulse_override,
  };
}

}  // namespace

void contract_constants_hold() {
  CASE_CHECK_EQ(common::handoff::HANDOFF_CHILD_ENV, "ZIB_HANDOFF_CHILD"sv);
  CASE_CHECK_EQ(common::handoff::UNDER_WRAPPER_ENV, "ZIB_UNDER_WRAPPER"sv);
  CASE_CHECK_EQ(echo_fire::SHORT_PULSE_FLOOR, Duration::from_secs(60));
  CASE_CHECK_EQ(echo_fire::ECHO_COMMUNE_WINDOW, Duration::from_secs(std::uint64_t{15} * 60));
  CASE_CHECK_EQ(override_for_context(Duration::from_secs(std::uint64_t{14} * 60)), 60);
  // The wrapper and the poll command share these two constants by their one
  // name each, so neither can name another value.
  CASE_CHECK_EQ(POLL_EXIT_DEFER, 2);
}

void select_pulse_period_second_call_reverts_to_period() {
  WrapperState state = fixture(120);
  CASE_CHECK_EQ(select_pulse_period(state), 120);
  CASE_CHECK_EQ(select_pulse_period(state), 1200);
}

void select_pulse_period_uses_override_when_set() {
  WrapperState state = fixture(120);
  CASE_CHECK_EQ(select_pulse_period(state), 120);
}

void select_pulse_period_uses_period_when_no_override() {
  WrapperState state = fixture(std::nullopt);
  CASE_CHECK_EQ(select_pulse_period(state), 1200);
}

}  // namespace qev::live::wrapper::tests
