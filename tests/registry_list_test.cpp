// The registry lists exactly the checked-in names, in order, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "child_process.hpp"
#include "selfcheck/platform/os.hpp"

namespace {

TEST(Registry, ListMatchesTheCheckedInNames) {
  const std::string expected = test_support::read_text(std::filesystem::path(QEV_SOURCE_DIR) /
                                                       "tests" / "data" / "registry_names.txt");
  ASSERT_FALSE(expected.empty());
  const auto child = test_support::run_with_input(QEV_SELFCHECK, {"--list"}, "");
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.status, 0);
  // A Windows console program writes its text output with "\r\n" line ends;
  // the names and their order must still match byte for byte.
  std::string listed = child.out;
  if (qev::selfcheck::platform::kIsWindows) {
    std::string lf;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (listed[i] == '\r' && i + 1 < listed.size() && listed[i + 1] == '\n') continue;
      lf += listed[i];
    }
    listed = lf;
  }
  EXPECT_EQ(listed, expected);
}

}  // namespace
