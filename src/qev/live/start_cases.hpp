#pragma once

namespace qev::live::start::tests {

void test_relocate_log_file();
void test_relocate_log_file_missing_source();

}  // namespace qev::live::start::tests
