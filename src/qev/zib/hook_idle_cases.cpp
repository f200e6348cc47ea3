#include "qev/zib/hook_idle_cases.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "qev/common/internal/file_text.hpp"
#include "qev/common/types.hpp"
#include "qev/common/zibery.hpp"
#include "qev/platform/internal/env.hpp"
#include "qev/platform/internal/path.hpp"
#include "qev/zib/hook_idle.hpp"
#include "selfcheck/case_guards.hpp"
#include "selfcheck/harness/check.hpp"

namespace qev::zib::hook_idle::tests {
namespace {

namespace fs = std::filesystem;
using case_guards::EnvScratch;
using common::types::InfoJson;
using common::types::PerchState;
using common::types::PidValue;

constexpr const char* kAgent = "alpha";

// Points the suite home at the scratch directory and clears the echo guard.
void use_scratch_as_home(const EnvScratch& scratch) {
  CASE_MUST(platform::set_env("QEV_HOME", platform::path_to_utf8(scratch.path()).value()));
  CASE_MUST(platform::remove_env("ZIB_ECHO_COMMUNE"));
}

void write_info(PerchState state, const std::string& session_id) {
  InfoJson info;
  info.zib_id = kAgent;
  info.started = "1970-01-01T00:00:00+00:00";
  info.mode = "test";
  info.pid = PidValue::Number(1);
  info.session_id = session_id;
  info.state = state;
  const fs::path dir = common::zibery::agent_dir(kAgent);
  std::error_code ec;
  fs::create_directories(dir, ec);
  CASE_CHECK(!ec, "creating ", dir, " failed: ", ec.message());
  CASE_MUST(common::file_text::write_file(dir / "info.json", common::types::to_json(info)));
}

void write_psyche_ready() {
  const fs::path dir = common::zibery::agent_dir(std::string(kAgent) + "-psyche");
  std::error_code ec;
  fs::create_directories(dir, ec);
  CASE_CHECK(!ec, "creating ", dir, " failed: ", ec.message());
  CASE_MUST(common::file_text::write_file(dir / "ready", ""));
}

fs::path sentinel(const EnvScratch& scratch) {
  return scratch.path() / "zibery" / "alpha-psyche" / ".more-done";
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

}  // namespace

void no_sentinel_when_info_missing() {
  EnvScratch scratch(case_guards::IDLE_HOOK_VARS);
  use_scratch_as_home(scratch);

  run_idle_hook(kAgent);
  CASE_CHECK(!entry_exists(sentinel(scratch)),
             "missing info.json must not panic nor create sentinel");
}

void no_sentinel_when_perch_not_live() {
  EnvScratch scratch(case_guards::IDLE_HOOK_VARS);
  use_scratch_as_home(scratch);
  write_info(PerchState::Listener, "sess-uuid-1");
  write_psyche_ready();

  run_idle_hook(kAgent);
  CASE_CHECK(!entry_exists(sentinel(scratch)), "non-Live perch must not produce sentinel");
}

void no_sentinel_when_psyche_ready_absent() {
  EnvScratch scratch(case_guards::IDLE_HOOK_VARS);
  use_scratch_as_home(scratch);
  write_info(PerchState::Live, "sess-uuid-1");

  run_idle_hook(kAgent);
  CASE_CHECK(!entry_exists(sentinel(scratch)), "missing Psyche ready must skip sentinel");
}

void no_sentinel_when_session_id_empty() {
  EnvScratch scratch(case_guards::IDLE_HOOK_VARS);
  use_scratch_as_home(scratch);
  write_info(PerchState::Live, "");
  write_psyche_ready();

  run_idle_hook(kAgent);
  CASE_CHECK(!entry_exists(sentinel(scratch)),
             "empty session_id must skip sentinel (legacy safety)");
}

void no_sentinel_when_zib_echo_commune_guard_set() {
  EnvScratch scratch(case_guards::IDLE_HOOK_VARS);
  use_scratch_as_home(scratch);
  CASE_MUST(platform::set_env("ZIB_ECHO_COMMUNE", "1"));
  write_info(PerchState::Live, "sess-uuid-1");
  write_psyche_ready();

  run_idle_hook(kAgent);
  CASE_CHECK(!entry_exists(sentinel(scratch)), "guard must skip sentinel write (D-04)");
}

void sentinel_created_for_live_with_psyche_ready() {
  EnvScratch scratch(case_guards::IDLE_HOOK_VARS);
  use_scratch_as_home(scratch);
  write_info(PerchState::Live, "sess-uuid-1");
  write_psyche_ready();

  run_idle_hook(kAgent);
  CASE_CHECK(entry_exists(sentinel(scratch)), "sentinel must be created");
  std::error_code ec;
  const auto size = fs::file_size(sentinel(scratch), ec);
  CASE_CHECK(!ec, "reading the sentinel's length failed: ", ec.message());
  CASE_CHECK_EQ(size, 0u, "sentinel must be zero bytes per D-02");
}

}  // namespace qev::zib::hook_idle::tests
