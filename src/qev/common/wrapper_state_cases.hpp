#pragma once

namespace qev::common::wrapper_state::tests {

void load_malformed_deletes_file_and_returns_none();
void load_missing_returns_none();
void roundtrip();
void write_atomic_no_stray_tmp();

}  // namespace qev::common::wrapper_state::tests
