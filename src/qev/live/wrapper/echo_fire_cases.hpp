#pragma once

namespace qev::live::wrapper::echo_fire::tests {

void decision_fire_on_zero_window();
void decision_fire_when_sentinel_stale_via_zero_window();
void decision_skip_no_sentinel_when_absent();
void decision_skip_sentinel_fresh_when_sentinel_just_written();
void fire_when_sentinel_stale_via_zero_window();
void lifecycle_delete_then_recreate_resets_age();
void missing_sentinel_returns_skip_no_sentinel();
void no_fire_when_sentinel_absent();
void no_fire_when_sentinel_fresh();
void sentinel_age_uses_creation_time_on_supported_fs();

}  // namespace qev::live::wrapper::echo_fire::tests
