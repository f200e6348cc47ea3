#pragma once

namespace qev::common::handoff::tests {

void empty_array_returns_none();
void extract_from_valid_manifest();
void is_same_file_literal_equality();
void is_same_file_nonexistent_returns_false();
void is_same_file_same_canonical_via_tempfile();
void malformed_structure_returns_none();
void missing_install_path_field_returns_none();
void missing_plugin_returns_none();

// env_var_constants_are_stable, handoff_child_env_constant_stable and
// under_wrapper_env_constant_stable are registered on
// live::wrapper::tests::contract_constants_hold, which checks every contract
// constant at once.

}  // namespace qev::common::handoff::tests
