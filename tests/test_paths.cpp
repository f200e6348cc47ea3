#include "test_paths.hpp"

namespace test_support {

const std::string& source_dir() {
  static const std::string path = QEV_SOURCE_DIR_PATH;
  return path;
}

const std::string& test_bin_dir() {
  static const std::string path = QEV_TEST_BIN_DIR_PATH;
  return path;
}

const std::string& selfcheck_program() {
  static const std::string path = QEV_SELFCHECK_PATH;
  return path;
}

}  // namespace test_support
