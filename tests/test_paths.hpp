// Where the tests find the source tree, their helper programs and the
// self-check executable.
//
// The build includes this header first in every test source (-include) and
// defines QEV_SOURCE_DIR, QEV_TEST_BIN_DIR and QEV_SELFCHECK as calls of the
// functions below, which give std::string paths. The paths themselves differ
// from clone to clone, so only test_paths.cpp, a file of its own, is
// compiled with them: the compiler cache then serves every other test source
// to a fresh clone. A Windows build run under Wine gets the paths through
// Wine's Z: drive.
#pragma once

#include <string>

namespace test_support {

const std::string& source_dir();         // the top of the source tree
const std::string& test_bin_dir();       // the build directory of tests/
const std::string& selfcheck_program();  // zib-selfcheck, with its suffix

}  // namespace test_support
