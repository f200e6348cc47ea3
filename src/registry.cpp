#include "registry.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/id_validate_cases.hpp"
#include "common/spool_cases.hpp"
#include "common/zibery_cases.hpp"

namespace registry {
namespace {

// The descriptor's name is the case function's qualified name, spelled once.
// clang-format off
#define REGISTER_CASE(fn) harness::Case{#fn, &(fn)}
// clang-format on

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
    REGISTER_CASE(common::zibery::tests::bin_dir_is_qev_home_bin_and_exists),
    REGISTER_CASE(common::zibery::tests::platform_default_uses_localappdata_on_windows),
    REGISTER_CASE(common::zibery::tests::qev_home_honors_env_override),
    REGISTER_CASE(common::zibery::tests::qev_home_ignores_empty_env_override),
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
