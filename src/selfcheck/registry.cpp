#include "selfcheck/registry.hpp"

#include <array>
#include <cstddef>
#include <string_view>

#include "qev/common/handoff_cases.hpp"
#include "qev/common/id_validate_cases.hpp"
#include "qev/common/quazo_cases.hpp"
#include "qev/common/spool_cases.hpp"
#include "qev/common/types_cases.hpp"
#include "qev/common/wrapper_state_cases.hpp"
#include "qev/common/zibery_cases.hpp"
#include "qev/live/start_cases.hpp"
#include "qev/live/timed_pulse_cases.hpp"
#include "qev/live/wrapper/echo_fire_cases.hpp"
#include "qev/live/wrapper/lifecycle_cases.hpp"
#include "qev/live/wrapper/wrapper_cases.hpp"
#include "qev/zib/hook_idle_cases.hpp"
#include "qev/zib/plugin_session_start_cases.hpp"
#include "qev/zib/poll_cases.hpp"
#include "qev/zib/resume_cases.hpp"

namespace qev::registry {
namespace {

// The descriptor's name is the case function's qualified name, spelled once.
// clang-format off
#define REGISTER_CASE(fn) harness::Case{#fn, &(fn)}

// Cases that check fixed contract constants all run one function, registered
// under each of their names.
#define REGISTER_CONSTANTS_CASE(name) \
  harness::Case{name, &live::wrapper::tests::contract_constants_hold}
// clang-format on

constexpr std::array kCases = {
    REGISTER_CASE(common::handoff::tests::empty_array_returns_none),
    REGISTER_CONSTANTS_CASE("common::handoff::tests::env_var_constants_are_stable"),
    REGISTER_CASE(common::handoff::tests::extract_from_valid_manifest),
    REGISTER_CONSTANTS_CASE("common::handoff::tests::handoff_child_env_constant_stable"),
    REGISTER_CASE(common::handoff::tests::is_same_file_literal_equality),
    REGISTER_CASE(common::handoff::tests::is_same_file_nonexistent_returns_false),
    REGISTER_CASE(common::handoff::tests::is_same_file_same_canonical_via_tempfile),
    REGISTER_CASE(common::handoff::tests::malformed_structure_returns_none),
    REGISTER_CASE(common::handoff::tests::missing_install_path_field_returns_none),
    REGISTER_CASE(common::handoff::tests::missing_plugin_returns_none),
    REGISTER_CONSTANTS_CASE("common::handoff::tests::under_wrapper_env_constant_stable"),
    REGISTER_CASE(common::id_validate::tests::accepts_reasonable_ids),
    REGISTER_CASE(common::id_validate::tests::rejects_hostile_ids),
    REGISTER_CASE(common::quazo::tests::frame_message_matches_hook_sentinel_format),
    REGISTER_CASE(common::quazo::tests::new_returns_notfound_when_quazo_missing),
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
    REGISTER_CASE(live::start::tests::test_relocate_log_file),
    REGISTER_CASE(live::start::tests::test_relocate_log_file_missing_source),
    REGISTER_CASE(live::timed_pulse::tests::accepts_normal_reminder_text),
    REGISTER_CASE(live::timed_pulse::tests::rejects_drive_rooted_with_slash_command_fragment),
    REGISTER_CASE(live::timed_pulse::tests::rejects_msys_virtual_roots),
    REGISTER_CASE(live::timed_pulse::tests::rejects_program_files_git_prefix),
    REGISTER_CASE(live::timed_pulse::tests::resolve_body_prefers_positional_over_file),
    REGISTER_CASE(live::timed_pulse::tests::resolve_body_uses_file_when_positional_empty),
    REGISTER_CONSTANTS_CASE("live::wrapper::echo_fire::tests::clamp_short_pulse_floor_is_60"),
    REGISTER_CASE(live::wrapper::echo_fire::tests::decision_fire_on_zero_window),
    REGISTER_CASE(
        live::wrapper::echo_fire::tests::decision_fire_when_sentinel_stale_via_zero_window),
    REGISTER_CASE(live::wrapper::echo_fire::tests::decision_skip_no_sentinel_when_absent),
    REGISTER_CASE(
        live::wrapper::echo_fire::tests::decision_skip_sentinel_fresh_when_sentinel_just_written),
    REGISTER_CONSTANTS_CASE(
        "live::wrapper::echo_fire::tests::echo_commune_window_constant_is_15_min"),
    REGISTER_CASE(live::wrapper::echo_fire::tests::fire_when_sentinel_stale_via_zero_window),
    REGISTER_CASE(live::wrapper::echo_fire::tests::lifecycle_delete_then_recreate_resets_age),
    REGISTER_CASE(live::wrapper::echo_fire::tests::missing_sentinel_returns_skip_no_sentinel),
    REGISTER_CASE(live::wrapper::echo_fire::tests::no_fire_when_sentinel_absent),
    REGISTER_CASE(live::wrapper::echo_fire::tests::no_fire_when_sentinel_fresh),
    REGISTER_CASE(live::wrapper::echo_fire::tests::sentinel_age_uses_creation_time_on_supported_fs),
    REGISTER_CASE(live::wrapper::lifecycle::tests::epoch_roundtrip_recent),
    REGISTER_CASE(live::wrapper::lifecycle::tests::epoch_to_instant_future_epoch_returns_now),
    REGISTER_CONSTANTS_CASE("live::wrapper::tests::override_floor_math_14min_ctx_yields_60s"),
    REGISTER_CONSTANTS_CASE("live::wrapper::tests::poll_exit_code_contract_is_2_for_defer"),
    REGISTER_CASE(live::wrapper::tests::select_pulse_period_second_call_reverts_to_period),
    REGISTER_CASE(live::wrapper::tests::select_pulse_period_uses_override_when_set),
    REGISTER_CASE(live::wrapper::tests::select_pulse_period_uses_period_when_no_override),
    REGISTER_CONSTANTS_CASE("live::wrapper::tests::under_wrapper_env_name_matches_poll_contract"),
    REGISTER_CASE(zib::hook_idle::tests::no_sentinel_when_info_missing),
    REGISTER_CASE(zib::hook_idle::tests::no_sentinel_when_perch_not_live),
    REGISTER_CASE(zib::hook_idle::tests::no_sentinel_when_psyche_ready_absent),
    REGISTER_CASE(zib::hook_idle::tests::no_sentinel_when_session_id_empty),
    REGISTER_CASE(zib::hook_idle::tests::no_sentinel_when_zib_echo_commune_guard_set),
    REGISTER_CASE(zib::hook_idle::tests::sentinel_created_for_live_with_psyche_ready),
    REGISTER_CASE(
        zib::plugin_session_start::tests::drift_returns_updated_value_preserving_sibling_order),
    REGISTER_CASE(zib::plugin_session_start::tests::match_returns_none),
    REGISTER_CASE(
        zib::plugin_session_start::tests::missing_env_object_is_created_preserving_siblings),
    REGISTER_CASE(zib::plugin_session_start::tests::non_object_env_is_replaced),
    REGISTER_CASE(zib::plugin_session_start::tests::non_object_root_returns_none),
    REGISTER_CASE(zib::plugin_session_start::tests::parse_zib_returns_last_export_line),
    REGISTER_CASE(zib::plugin_session_start::tests::parse_zib_returns_none_when_absent),
    REGISTER_CASE(zib::plugin_session_start::tests::partial_drift_returns_some),
    REGISTER_CASE(zib::poll::tests::argv_rewrite_live_path),
    REGISTER_CASE(zib::poll::tests::argv_rewrite_never_includes_setup),
    REGISTER_CASE(zib::poll::tests::argv_rewrite_plain_listener),
    REGISTER_CASE(zib::poll::tests::argv_rewrite_psyche_path),
    REGISTER_CASE(zib::poll::tests::argv_rewrite_psyche_wins_when_both_flags_set),
    REGISTER_CASE(zib::poll::tests::is_handoff_child_reads_env_var),
    REGISTER_CASE(zib::resume::tests::is_worker_perch_false_cases),
    REGISTER_CASE(zib::resume::tests::is_worker_perch_true_cases),
};

#undef REGISTER_CASE
#undef REGISTER_CONSTANTS_CASE

// Listing order is the table's order, so it must be the ascending byte order
// of the names, with no name twice. A table out of order stops the compiler
// at the first entry that does not come after the one before it, naming both
// (in the note on registry_entry_must_come_after_the_one_before) and giving
// the entry's index from 0 (in "check_order<I>").
constexpr std::size_t first_out_of_order(const auto& cases) {
  for (std::size_t i = 1; i < cases.size(); ++i) {
    if (!(cases[i - 1].name < cases[i].name)) return i;
  }
  return cases.size();
}

// A case name as a template argument, so that the compiler prints it.
struct NameInMessage {
  char text[200] = {};
  constexpr NameInMessage(std::string_view name) {  // NOLINT(google-explicit-constructor)
    for (std::size_t i = 0; i < name.size() && i + 1 < sizeof text; ++i) text[i] = name[i];
  }
};

template <NameInMessage Before, NameInMessage Entry>
struct registry_entry_must_come_after_the_one_before {
  static constexpr bool in_order = false;
};

template <std::size_t I>
constexpr bool check_order() {
  if constexpr (I == kCases.size()) {
    return true;
  } else {
    static_assert(
        registry_entry_must_come_after_the_one_before<NameInMessage(kCases[I - 1].name),
                                                      NameInMessage(kCases[I].name)>::in_order,
        "registry must be sorted by name, without duplicates: the note names the "
        "entry out of place and the one before it");
    return false;
  }
}
static_assert(check_order<first_out_of_order(kCases)>());

}  // namespace

std::span<const harness::Case> cases() {
  return kCases;
}

}  // namespace qev::registry
