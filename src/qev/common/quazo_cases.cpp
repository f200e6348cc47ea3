#include "qev/common/quazo_cases.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "qev/common/quazo.hpp"
#include "qev/platform/clock.hpp"
#include "qev/platform/internal/env.hpp"
#include "qev/platform/internal/path.hpp"
#include "selfcheck/case_guards.hpp"
#include "selfcheck/harness/case.hpp"
#include "selfcheck/harness/check.hpp"
#include "selfcheck/platform/temp_dir.hpp"

namespace qev::common::quazo::tests {
namespace {

namespace fs = std::filesystem;

// Removes QEV_HOME and the home directory when the case ends early, so a
// failure on the way leaves neither behind. The normal path removes the
// variable itself first, where a failure can still fail the case.
class HomeCleanup {
 public:
  explicit HomeCleanup(fs::path dir) : dir_(std::move(dir)) {}
  ~HomeCleanup() {
    if (!platform::remove_env("QEV_HOME")) harness::fail_current_case("failed to remove QEV_HOME");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  HomeCleanup(const HomeCleanup&) = delete;
  HomeCleanup& operator=(const HomeCleanup&) = delete;

 private:
  fs::path dir_;
};

}  // namespace

void frame_message_matches_hook_sentinel_format() {
  CASE_CHECK_EQ(frame_message("alice", "hello world"),
                "--- [INCOMING] message from alice ---\nhello world");
}

// Whatever QEV_HOME held before the case, it is absent afterwards: the case
// points it at a home of its own and then removes it.
void new_returns_notfound_when_quazo_missing() {
  std::lock_guard lock(case_guards::ENV_LOCK);
  const fs::path temp = CASE_MUST(selfcheck::platform::temp_directory());
  const fs::path dir = temp / ("qev-quazo-test-" + std::to_string(platform::process_id()));
  HomeCleanup cleanup(dir);
  CASE_MUST(platform::set_env("QEV_HOME", platform::path_to_utf8(dir).value()));

  auto client = QuazoClient::create();

  CASE_MUST(platform::remove_env("QEV_HOME"));
  std::error_code ignored;
  fs::remove_all(dir, ignored);

  CASE_CHECK(!client.has_value());
  CASE_CHECK_EQ(client.error().code, std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace qev::common::quazo::tests
