/*
 * Declares two cases for id validation: ids to accept and ids to reject.
 */
#pragma once

namespace common::id_validate::tests {

void accepts_reasonable_ids();
void rejects_hostile_ids();

}  // namespace common::id_validate::tests
