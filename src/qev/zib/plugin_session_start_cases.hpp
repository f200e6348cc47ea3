#pragma once

namespace qev::zib::plugin_session_start::tests {

void drift_returns_updated_value_preserving_sibling_order();
void match_returns_none();
void missing_env_object_is_created_preserving_siblings();
void non_object_env_is_replaced();
void non_object_root_returns_none();
void parse_zib_returns_last_export_line();
void parse_zib_returns_none_when_absent();
void partial_drift_returns_some();

}  // namespace qev::zib::plugin_session_start::tests
