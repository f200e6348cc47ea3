#pragma once

namespace qev::common::types::tests {

void perch_state_capsule_roundtrips_as_lowercase();

}  // namespace qev::common::types::tests
