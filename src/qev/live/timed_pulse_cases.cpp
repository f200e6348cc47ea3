#include "qev/live/timed_pulse_cases.hpp"

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qev/common/internal/file_text.hpp"
#include "qev/live/timed_pulse.hpp"
#include "qev/platform/internal/path.hpp"
#include "selfcheck/harness/check.hpp"
#include "selfcheck/platform/temp_dir.hpp"

namespace qev::live::timed_pulse::tests {
namespace {

namespace fs = std::filesystem;

void expect_mangled(std::initializer_list<std::string_view> texts, bool expected) {
  for (std::string_view text : texts) {
    if (is_msys_mangled(text) != expected)
      harness::fail("check failed: is_msys_mangled(" + harness::quote(text) + ") should be " +
                    (expected ? "true" : "false"));
  }
}

// Removes the file when the case ends, on the failure path too; a failure to
// remove it is ignored.
class RemoveAtEnd {
 public:
  explicit RemoveAtEnd(fs::path path) : path_(std::move(path)) {}
  ~RemoveAtEnd() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  RemoveAtEnd(const RemoveAtEnd&) = delete;
  RemoveAtEnd& operator=(const RemoveAtEnd&) = delete;

 private:
  fs::path path_;
};

}  // namespace

void accepts_normal_reminder_text() {
  expect_mangled({"Check if CI pipeline finished", "Review PR #42 before EOD",
                  "/jep-plan-phase 19 --research", "//jep-plan-phase 19"},
                 false);
}

void rejects_drive_rooted_with_slash_command_fragment() {
  expect_mangled({"C:/Users/me/jep-audit-uat", "C:/tmp/qev:live-foo"}, true);
}

void rejects_msys_virtual_roots() {
  expect_mangled({"/usr/local/bin/foo", "/mingw64/bin/bar", "/c/Users/x"}, true);
}

void rejects_program_files_git_prefix() {
  expect_mangled({"C:/Program Files/Git/jep-plan-phase 19", "D:/Program Files/Git/foo"}, true);
}

void resolve_body_prefers_positional_over_file() {
  const std::vector<std::string> words{"hello", "world"};
  CASE_CHECK_EQ(CASE_MUST(resolve_body(words, std::nullopt)), "hello world");
}

void resolve_body_uses_file_when_positional_empty() {
  const fs::path file =
      CASE_MUST(selfcheck::platform::temp_directory()) / "timed_pulse_test_body.txt";
  RemoveAtEnd remove(file);
  // A name anyone can plant something at: written without following a link.
  if (auto written = common::file_text::write_file(file, "from file\n"); !written)
    harness::fail("cannot write " + platform::path_to_display(file) + ": " +
                  written.error().message());
  const std::string path_text = platform::path_to_utf8(file).value();
  CASE_CHECK_EQ(CASE_MUST(resolve_body({}, path_text)), "from file");
}

}  // namespace qev::live::timed_pulse::tests
