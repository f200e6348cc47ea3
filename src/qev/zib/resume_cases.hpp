#pragma once

namespace qev::zib::resume::tests {

void is_worker_perch_false_cases();
void is_worker_perch_true_cases();

}  // namespace qev::zib::resume::tests
