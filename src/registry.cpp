#include "registry.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/id_validate_cases.hpp"
#include "common/spool_cases.hpp"
#include "common/types_cases.hpp"
#include "common/wrapper_state_cases.hpp"
#include "common/zibery_cases.hpp"
#include "live/wrapper/echo_fire_cases.hpp"
#include "live/wrapper/lifecycle_cases.hpp"
#include "zib/hook_idle_cases.hpp"

namespace registry {
namespace {

// The descriptor's name is the case function's qualified name, spelled once.
#define REGISTER_CASE(fn) \
  harness::Case {         \
#fn, &fn              \
  }

constexpr std::array kCases = {
    REGISTER_CASE(common::id_validate::tests::accepts_reasonable_ids),
    REGISTER_CASE(common::id_validate::tests::rejects_hostile_ids),
    REGISTER_CASE(common::spool::tests::test_drain_all_marks_delivered_not_delete),
    REGISTER_CASE(common::spool::tests::test_drain_all_skips_already_delivered),
    REGISTER_CASE(common::spool::tests::test_drain_all_still_returns_deferred),
    REGISTER_CASE(common::spool::tests::test_drain_non_deferred_empty_when_only_deferred),
    REGISTER_CASE(common::spool::tests::test_drain_non_deferred_skips_deferred_rows),
    REGISTER_CASE(common::spool::tests::test_drain_one_marks_delivered),
    REGISTER_CASE(common::spool::tests::test_mark_delivered_empty_noop),
    REGISTER_CASE(common::spool::tests::test_mark_delivered_excludes_from_peek),
    REGISTER_CASE(common::spool::tests::test_peek_all_is_nondestructive),
    REGISTER_CASE(common::spool::tests::test_peek_all_returns_undelivered),
    REGISTER_CASE(common::spool::tests::test_pending_count_excludes_delivered),
    REGISTER_CASE(common::spool::tests::test_pending_count_non_deferred_ignores_deferred),
    REGISTER_CASE(common::spool::tests::test_schema_migration_adds_deferred_column_idempotent),
    REGISTER_CASE(common::spool::tests::test_schema_migration_idempotent),
    REGISTER_CASE(common::spool::tests::test_spool_message_default_not_deferred),
    REGISTER_CASE(common::spool::tests::test_spool_message_deferred_sets_flag),
    REGISTER_CASE(common::types::tests::perch_state_capsule_roundtrips_as_lowercase),
    REGISTER_CASE(common::wrapper_state::tests::load_malformed_deletes_file_and_returns_none),
    REGISTER_CASE(common::wrapper_state::tests::load_missing_returns_none),
    REGISTER_CASE(common::wrapper_state::tests::roundtrip),
    REGISTER_CASE(common::wrapper_state::tests::write_atomic_no_stray_tmp),
    REGISTER_CASE(common::zibery::tests::bin_dir_is_qev_home_bin_and_exists),
    REGISTER_CASE(common::zibery::tests::platform_default_uses_localappdata_on_windows),
    REGISTER_CASE(common::zibery::tests::qev_home_honors_env_override),
    REGISTER_CASE(common::zibery::tests::qev_home_ignores_empty_env_override),
    REGISTER_CASE(live::wrapper::echo_fire::tests::clamp_short_pulse_floor_is_60),
    REGISTER_CASE(live::wrapper::echo_fire::tests::decision_fire_on_zero_window),
    REGISTER_CASE(
        live::wrapper::echo_fire::tests::decision_fire_when_sentinel_stale_via_zero_window),
    REGISTER_CASE(live::wrapper::echo_fire::tests::decision_skip_no_sentinel_when_absent),
    REGISTER_CASE(
        live::wrapper::echo_fire::tests::decision_skip_sentinel_fresh_when_sentinel_just_written),
    REGISTER_CASE(live::wrapper::echo_fire::tests::echo_commune_window_constant_is_15_min),
    REGISTER_CASE(live::wrapper::echo_fire::tests::fire_when_sentinel_stale_via_zero_window),
    REGISTER_CASE(live::wrapper::echo_fire::tests::lifecycle_delete_then_recreate_resets_age),
    REGISTER_CASE(live::wrapper::echo_fire::tests::missing_sentinel_returns_skip_no_sentinel),
    REGISTER_CASE(live::wrapper::echo_fire::tests::no_fire_when_sentinel_absent),
    REGISTER_CASE(live::wrapper::echo_fire::tests::no_fire_when_sentinel_fresh),
    REGISTER_CASE(live::wrapper::echo_fire::tests::sentinel_age_uses_creation_time_on_supported_fs),
    REGISTER_CASE(live::wrapper::lifecycle::tests::epoch_roundtrip_recent),
    REGISTER_CASE(live::wrapper::lifecycle::tests::epoch_to_instant_future_epoch_returns_now),
    REGISTER_CASE(zib::hook_idle::tests::no_sentinel_when_info_missing),
    REGISTER_CASE(zib::hook_idle::tests::no_sentinel_when_perch_not_live),
    REGISTER_CASE(zib::hook_idle::tests::no_sentinel_when_psyche_ready_absent),
    REGISTER_CASE(zib::hook_idle::tests::no_sentinel_when_session_id_empty),
    REGISTER_CASE(zib::hook_idle::tests::no_sentinel_when_zib_echo_commune_guard_set),
    REGISTER_CASE(zib::hook_idle::tests::sentinel_created_for_live_with_psyche_ready),
};

#undef REGISTER_CASE

// Listing order is the table's order, so it must be the ascending byte order
// of the names, with no name twice.
constexpr bool strictly_ascending(const auto& cases) {
  return std::ranges::adjacent_find(cases, [](const harness::Case& a, const harness::Case& b) {
           return !(a.name < b.name);
         }) == cases.end();
}
static_assert(strictly_ascending(kCases), "registry must be sorted by name, without duplicates");

}  // namespace

std::span<const harness::Case> cases() {
  return kCases;
}

}  // namespace registry
