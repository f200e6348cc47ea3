#pragma once

namespace qev::zib::hook_idle::tests {

void no_sentinel_when_info_missing();
void no_sentinel_when_perch_not_live();
void no_sentinel_when_psyche_ready_absent();
void no_sentinel_when_session_id_empty();
void no_sentinel_when_zib_echo_commune_guard_set();
void sentinel_created_for_live_with_psyche_ready();

}  // namespace qev::zib::hook_idle::tests
