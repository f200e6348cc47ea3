#include "qev/live/wrapper/echo_fire_cases.hpp"

#include <filesystem>
#include <system_error>

#include "qev/common/internal/file_text.hpp"
#include "qev/live/wrapper/echo_fire.hpp"
#include "selfcheck/case_guards.hpp"
#include "selfcheck/harness/check.hpp"

namespace qev::live::wrapper::echo_fire::tests {
namespace {

namespace fs = std::filesystem;
using case_guards::ScratchDir;
using common::Duration;

constexpr Duration kZero{};
constexpr Duration kWindow = Duration::from_secs(900);

fs::path sentinel_in(const ScratchDir& scratch) {
  return scratch.path() / ".more-done";
}

// Creates the sentinel as an empty file.
void write_sentinel(const fs::path& sentinel) {
  CASE_MUST(common::file_text::write_file(sentinel, ""));
}

void check_zero_window_fires() {
  ScratchDir scratch;
  write_sentinel(sentinel_in(scratch));
  CASE_CHECK_EQ(fire_decision(sentinel_in(scratch), kZero), EchoFireDecision{Fire{}});
}

void check_absent_sentinel_skips() {
  ScratchDir scratch;
  CASE_CHECK_EQ(fire_decision(sentinel_in(scratch), kWindow), EchoFireDecision{SkipNoSentinel{}});
}

}  // namespace

void decision_fire_on_zero_window() {
  check_zero_window_fires();
}

void decision_fire_when_sentinel_stale_via_zero_window() {
  check_zero_window_fires();
}

void decision_skip_no_sentinel_when_absent() {
  check_absent_sentinel_skips();
}

void decision_skip_sentinel_fresh_when_sentinel_just_written() {
  ScratchDir scratch;
  write_sentinel(sentinel_in(scratch));
  const EchoFireDecision decision = fire_decision(sentinel_in(scratch), kWindow);
  const auto* fresh = std::get_if<SkipSentinelFresh>(&decision);
  CASE_CHECK(fresh != nullptr, "expected SkipSentinelFresh, got ", decision);
  CASE_CHECK(!fresh->remaining.is_zero(), "remaining must be > 0");
  CASE_CHECK(fresh->remaining <= kWindow, "remaining must be <= window");
}

void fire_when_sentinel_stale_via_zero_window() {
  ScratchDir scratch;
  write_sentinel(sentinel_in(scratch));
  CASE_CHECK(should_fire(sentinel_in(scratch), kZero));
}

void lifecycle_delete_then_recreate_resets_age() {
  ScratchDir scratch;
  const fs::path sentinel = sentinel_in(scratch);
  write_sentinel(sentinel);
  CASE_CHECK(std::holds_alternative<Fire>(fire_decision(sentinel, kZero)),
             "ZERO window should fire when sentinel present");
  std::error_code ec;
  fs::remove(sentinel, ec);
  CASE_CHECK(!ec, "removing the sentinel failed: ", ec.message());
  CASE_CHECK(!std::holds_alternative<Fire>(fire_decision(sentinel, kZero)),
             "sentinel absent → !Fire regardless of window");
  write_sentinel(sentinel);
  CASE_CHECK(!std::holds_alternative<Fire>(fire_decision(sentinel, kWindow)),
             "fresh sentinel within 15-min window should not fire");
  CASE_CHECK(std::holds_alternative<Fire>(fire_decision(sentinel, kZero)),
             "ZERO window always fires when sentinel present");
}

void missing_sentinel_returns_skip_no_sentinel() {
  check_absent_sentinel_skips();
}

void no_fire_when_sentinel_absent() {
  ScratchDir scratch;
  CASE_CHECK(!should_fire(sentinel_in(scratch), kWindow));
}

void no_fire_when_sentinel_fresh() {
  ScratchDir scratch;
  write_sentinel(sentinel_in(scratch));
  CASE_CHECK(!should_fire(sentinel_in(scratch), kWindow));
}

void sentinel_age_uses_creation_time_on_supported_fs() {
  ScratchDir scratch;
  write_sentinel(sentinel_in(scratch));
  const std::optional<Duration> age = sentinel_age(sentinel_in(scratch));
  CASE_CHECK(age.has_value(), "sentinel_age returned None");
  CASE_CHECK(*age < Duration::from_secs(5), "sentinel just written, age should be < 5s, got ",
             common::diagnostic(*age));
}

}  // namespace qev::live::wrapper::echo_fire::tests
