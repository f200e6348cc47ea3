#pragma once

namespace qev::live::wrapper::tests {

// One case function for every contract constant of the live wrapper, the
// echo-fire decision and the hand-over. It is registered under each of the
// names that check such a constant (see src/selfcheck/registry.cpp); it runs no
// operation with side effects, so it passes whatever the environment holds.
void contract_constants_hold();

void select_pulse_period_second_call_reverts_to_period();
void select_pulse_period_uses_override_when_set();
void select_pulse_period_uses_period_when_no_override();

}  // namespace qev::live::wrapper::tests
