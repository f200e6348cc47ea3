#pragma once

namespace zib::resume::tests {

void is_worker_perch_false_cases();
void is_worker_perch_true_cases();

}  // namespace zib::resume::tests
