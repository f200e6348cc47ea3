#pragma once

namespace qev::common::id_validate::tests {

void accepts_reasonable_ids();
void rejects_hostile_ids();

}  // namespace qev::common::id_validate::tests
