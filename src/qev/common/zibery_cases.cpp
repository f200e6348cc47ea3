#include "qev/common/zibery_cases.hpp"

#include <filesystem>

#include "qev/common/zibery.hpp"
#include "qev/platform/internal/env.hpp"
#include "qev/platform/internal/path.hpp"
#include "selfcheck/case_guards.hpp"
#include "selfcheck/harness/check.hpp"

namespace qev::common::zibery::tests {
namespace {

namespace fs = std::filesystem;
using case_guards::EnvScratch;

}  // namespace

void bin_dir_is_qev_home_bin_and_exists() {
  EnvScratch scratch(case_guards::HOME_VARS);
  fs::path home = scratch.path() / "custom-qev-bin";
  CASE_MUST(platform::set_env("QEV_HOME", platform::path_to_utf8(home).value()));

  fs::path bin = bin_dir();
  CASE_CHECK_EQ(bin, home / "bin");
  CASE_CHECK(fs::exists(bin));
}

void platform_default_uses_localappdata_on_windows() {
  EnvScratch scratch(case_guards::HOME_VARS);
  CASE_MUST(platform::remove_env("QEV_HOME"));
  CASE_MUST(platform::set_env("LOCALAPPDATA", platform::path_to_utf8(scratch.path()).value()));

  fs::path home = qev_home();
  CASE_CHECK_EQ(home, scratch.path() / "qev");
  CASE_CHECK(fs::exists(home));
}

void qev_home_honors_env_override() {
  EnvScratch scratch(case_guards::HOME_VARS);
  fs::path custom = scratch.path() / "custom-qev";
  CASE_MUST(platform::set_env("QEV_HOME", platform::path_to_utf8(custom).value()));

  fs::path home = qev_home();
  CASE_CHECK_EQ(home, custom, "qev_home must return QEV_HOME value verbatim");
  CASE_CHECK(fs::exists(home), "qev_home must create the QEV_HOME dir eagerly");
}

void qev_home_ignores_empty_env_override() {
  EnvScratch scratch(case_guards::HOME_VARS);
  CASE_MUST(platform::set_env("QEV_HOME", ""));
  CASE_MUST(platform::set_env("LOCALAPPDATA", platform::path_to_utf8(scratch.path()).value()));

  fs::path home = qev_home();
  CASE_CHECK(!home.empty(), "empty QEV_HOME must fall through");
  CASE_CHECK_EQ(home, scratch.path() / "qev", "empty QEV_HOME must yield the platform default");
}

}  // namespace qev::common::zibery::tests
