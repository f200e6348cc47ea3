/*
 * Declares the log relocation cases, including one whose source is missing.
 */
#pragma once

namespace live::start::tests {

void test_relocate_log_file();
void test_relocate_log_file_missing_source();

}  // namespace live::start::tests
