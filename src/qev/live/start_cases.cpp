#include "qev/live/start_cases.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "qev/live/start.hpp"
#include "qev/platform/internal/path.hpp"
#include "qev/platform/internal/read.hpp"
#include "selfcheck/harness/check.hpp"
#include "selfcheck/platform/temp_dir.hpp"

namespace qev::live::start::tests {
namespace {

namespace fs = std::filesystem;

// The files these cases read back are a few bytes long.
constexpr std::size_t kReadLimit = 4096;

fs::path start_path(std::string_view text) {
  return platform::path_from_utf8(text).value();
}

// "zib_test_relocate_<label>" directly in the system temporary directory,
// emptied of whatever an earlier run left there. The cases remove it when
// they pass; one that fails leaves it behind for inspection.
fs::path fresh_dir(std::string_view label) {
  fs::path dir = CASE_MUST(selfcheck::platform::temp_directory()) /
                 ("zib_test_relocate_" + std::string(label));
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) harness::fail("cannot create " + platform::path_to_display(dir) + ": " + ec.message());
  return dir;
}

void remove_quietly(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace

void test_relocate_log_file() {
  const fs::path src = fresh_dir("src");
  const fs::path dst = fresh_dir("dst");
  const std::string content = "test log content\nline two\n";
  const fs::path log = src / "agent.log";
  {
    std::ofstream out(log, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) harness::fail("cannot write " + platform::path_to_display(log));
  }

  relocate_log_file(log, dst, "agent.log");

  const fs::path moved = dst / "agent.log";
  CASE_CHECK(fs::exists(moved), "destination file should exist");
  CASE_CHECK_EQ(CASE_MUST(platform::read_file(moved, kReadLimit)), content);
  CASE_CHECK(fs::exists(log), "source file should still exist");
  CASE_CHECK_EQ(CASE_MUST(platform::read_file(log, kReadLimit)), "");

  remove_quietly(src);
  remove_quietly(dst);
}

void test_relocate_log_file_missing_source() {
  const fs::path dir = fresh_dir("dst_missing");
  relocate_log_file(start_path("/tmp/zib_test_no_such_file_ever.log"), dir, "missing.log");
  CASE_CHECK(!fs::exists(dir / "missing.log"),
             "destination should not be created for missing source");
  remove_quietly(dir);
}

}  // namespace qev::live::start::tests
