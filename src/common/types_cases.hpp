/*
 * Declares the case for the capsule perch's JSON round trip.
 */
#pragma once

namespace common::types::tests {

void perch_state_capsule_roundtrips_as_lowercase();

}  // namespace common::types::tests
