// The shared case machinery, exercised the way the registered cases use it:
// through the harness, with cases that fail part-way.
#include "selfcheck/case_guards.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qev/platform/internal/env.hpp"
#include "qev/platform/internal/path.hpp"
#include "selfcheck/harness/check.hpp"
#include "selfcheck/harness/runner.hpp"
#include "selfcheck/platform/temp_dir.hpp"
#include "support/platform/env_not_unicode.hpp"

namespace {

namespace fs = std::filesystem;
using qev::case_guards::EnvSnapshot;
using qev::case_guards::ScratchDir;

constexpr std::array<std::string_view, 2> kVars = {"QEV_GUARD_TEST_ABSENT", "QEV_GUARD_TEST_SET"};

fs::path g_seen_scratch;  // written by the cases below, read after the run

void set_then_fail() {
  qev::case_guards::EnvScratch scratch(kVars);
  g_seen_scratch = scratch.path();
  fs::create_directories(scratch.path() / "a" / "b" / "c");
  std::ofstream(scratch.path() / "a" / "b" / "c" / "file.txt") << "data";
  std::ofstream(scratch.path() / "top.txt") << "data";
  CASE_MUST(qev::platform::set_env("QEV_GUARD_TEST_ABSENT", "now set"));
  CASE_MUST(qev::platform::set_env("QEV_GUARD_TEST_SET", "changed"));
  CASE_CHECK(false, "deliberate failure");
}

void next_holder_runs_normally() {
  std::lock_guard lock(qev::case_guards::ENV_LOCK);
  EnvSnapshot env(kVars);
  CASE_CHECK(!qev::platform::has_env("QEV_GUARD_TEST_ABSENT"));
  CASE_CHECK_EQ(qev::platform::get_env("QEV_GUARD_TEST_SET"),
                std::optional<std::string>("original"));
}

void scratch_deleted_by_case() {
  ScratchDir scratch;
  fs::remove_all(scratch.path());
}

void restore_refused_by_os() {
  // A name with '=' can be neither set nor removed, so restoring it fails.
  EnvSnapshot env(std::vector<std::string_view>{"QEV_BAD=NAME"});
}

void throws_while_restore_refused() {
  EnvSnapshot env(std::vector<std::string_view>{"QEV_BAD=NAME"});
  CASE_CHECK(false, "first failure");
}

int run_cases(std::vector<qev::harness::Case> cases, std::string& out_text) {
  std::ostringstream out, err;
  int status = qev::harness::run(cases, {"--test-threads=1"}, out, err);
  out_text = out.str() + err.str();
  return status;
}

TEST(CaseGuards, FailingCaseRestoresEnvironmentAndRemovesScratch) {
  {
    std::lock_guard lock(qev::case_guards::ENV_LOCK);
    ASSERT_TRUE(qev::platform::remove_env("QEV_GUARD_TEST_ABSENT"));
    ASSERT_TRUE(qev::platform::set_env("QEV_GUARD_TEST_SET", "original"));
  }
  std::string report;
  int status = run_cases({{"guards::set_then_fail", &set_then_fail},
                          {"guards::zz_next_holder_runs_normally", &next_holder_runs_normally}},
                         report);
  EXPECT_EQ(status, qev::harness::kExitFailed) << report;
  EXPECT_NE(report.find("deliberate failure"), std::string::npos) << report;
  EXPECT_NE(report.find("test guards::zz_next_holder_runs_normally ... ok"), std::string::npos)
      << report;

  std::lock_guard lock(qev::case_guards::ENV_LOCK);
  EXPECT_FALSE(qev::platform::has_env("QEV_GUARD_TEST_ABSENT"));
  EXPECT_EQ(qev::platform::get_env("QEV_GUARD_TEST_SET"), "original");
  ASSERT_FALSE(g_seen_scratch.empty());
  EXPECT_FALSE(fs::exists(g_seen_scratch));
  ASSERT_TRUE(qev::platform::remove_env("QEV_GUARD_TEST_SET"));
}

TEST(CaseGuards, ScratchAlreadyDeletedByCaseIsFine) {
  std::string report;
  EXPECT_EQ(run_cases({{"guards::scratch_deleted_by_case", &scratch_deleted_by_case}}, report),
            qev::harness::kExitOk)
      << report;
}

TEST(CaseGuards, RestoreFailureFailsTheCaseAndTheRunGoesOn) {
  std::string report;
  int status = run_cases({{"guards::restore_refused_by_os", &restore_refused_by_os},
                          {"guards::throws_while_restore_refused", &throws_while_restore_refused},
                          {"guards::zz_scratch", &scratch_deleted_by_case}},
                         report);
  EXPECT_EQ(status, qev::harness::kExitFailed) << report;
  EXPECT_NE(report.find("test guards::restore_refused_by_os ... FAILED"), std::string::npos)
      << report;
  EXPECT_NE(report.find("failed to restore environment variable QEV_BAD=NAME"), std::string::npos)
      << report;
  EXPECT_NE(report.find("first failure"), std::string::npos) << report;
  EXPECT_NE(report.find("test guards::zz_scratch ... ok"), std::string::npos) << report;
  EXPECT_NE(report.find("result: 1 passed, 2 failed"), std::string::npos) << report;
}

TEST(CaseGuards, InvalidUnicodeIsRecordedAsAbsent) {
  std::lock_guard lock(qev::case_guards::ENV_LOCK);
  {
    EnvSnapshot env(std::array<std::string_view, 1>{"QEV_GUARD_TEST_BYTES"});
    ASSERT_TRUE(qev::platform::set_env_not_unicode("QEV_GUARD_TEST_BYTES"));
    EXPECT_TRUE(qev::platform::has_env("QEV_GUARD_TEST_BYTES"));
    EXPECT_EQ(qev::platform::get_env("QEV_GUARD_TEST_BYTES"), std::nullopt);
  }
  EXPECT_FALSE(qev::platform::has_env("QEV_GUARD_TEST_BYTES"));
  {
    ASSERT_TRUE(qev::platform::set_env_not_unicode("QEV_GUARD_TEST_BYTES"));
    EnvSnapshot env(std::array<std::string_view, 1>{"QEV_GUARD_TEST_BYTES"});
  }
  EXPECT_FALSE(qev::platform::has_env("QEV_GUARD_TEST_BYTES")) << "recorded as absent, so removed";
}

TEST(CaseGuards, ScratchDirsAreDistinctEmptyAndUnderTemp) {
  auto temp = qev::selfcheck::platform::temp_directory();
  ASSERT_TRUE(temp);
  ScratchDir a, b;
  EXPECT_NE(a.path(), b.path());
  EXPECT_EQ(a.path().parent_path(), *temp);
  EXPECT_TRUE(fs::is_directory(a.path()));
  EXPECT_TRUE(fs::is_empty(a.path()));
}

// The one guard of a case takes the lock before it records the environment
// and makes the scratch directory, and gives the lock back last. This test
// holds the lock while the guard waits for it, and points the temporary
// directory somewhere else before letting go: the guard must record that
// setting and make its directory there.
TEST(CaseGuards, EnvScratchTakesTheLockFirstAndReleasesItLast) {
  // The temporary directory's setting on POSIX and on Windows.
  constexpr std::array<std::string_view, 2> kTempVars = {"TMPDIR", "TMP"};
  ScratchDir elsewhere;
  const std::string there = qev::platform::path_to_utf8(elsewhere.path()).value();
  std::unique_lock lock(qev::case_guards::ENV_LOCK);
  EnvSnapshot keep(kTempVars);
  std::atomic<bool> started{false};
  std::atomic<bool> released{false};
  fs::path made;
  bool held_in_scope = false;
  std::thread guarded([&] {
    started = true;
    qev::case_guards::EnvScratch guards(kTempVars);  // waits for this test's lock
    made = guards.path();
    while (!released) std::this_thread::yield();  // only the guard can hold the lock now
    std::thread probe([&] {
      held_in_scope = !qev::case_guards::ENV_LOCK.try_lock();
      if (!held_in_scope) qev::case_guards::ENV_LOCK.unlock();
    });
    probe.join();
    for (std::string_view name : kTempVars) (void)qev::platform::set_env(name, "changed in scope");
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the guard is at the lock
  for (std::string_view name : kTempVars) EXPECT_TRUE(qev::platform::set_env(name, there));
  lock.unlock();
  released = true;
  guarded.join();
  lock.lock();

  EXPECT_EQ(made.parent_path(), elsewhere.path()) << "scratch made before the lock was taken";
  EXPECT_TRUE(held_in_scope) << "the lock was not held in the guard's scope";
  for (std::string_view name : kTempVars)
    EXPECT_EQ(qev::platform::get_env(name), there) << name << ": recorded before the lock";
  EXPECT_FALSE(fs::exists(made)) << "left behind: " << made;
}

// --- scratch directories of abandoned cases, unusable temporary directories --

std::atomic<bool> g_scratch_made{false};
std::atomic<bool> g_release_holder{false};
fs::path g_held_scratch;  // written before g_scratch_made is set

// Overruns any short deadline while holding a filled scratch directory.
void holds_scratch_past_its_deadline() {
  ScratchDir scratch;
  std::ofstream(scratch.path() / "data.txt") << "data";
  g_held_scratch = scratch.path();
  g_scratch_made = true;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!g_release_holder && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(CaseGuards, ScratchOfACaseAbandonedAfterItsDeadlineGoesWhenTheRunEnds) {
  g_scratch_made = false;
  g_release_holder = false;
  const std::size_t stuck_before = qev::harness::stuck_case_threads();
  const qev::harness::Case cases[] = {{"guards::holds_scratch", &holds_scratch_past_its_deadline},
                                      {"guards::zz_scratch", &scratch_deleted_by_case}};
  std::ostringstream out, err;
  EXPECT_EQ(qev::harness::run(cases, {"--timeout=0.3", "--test-threads=1"}, out, err),
            qev::harness::kExitFailed);
  EXPECT_NE(out.str().find("timed out after 300ms"), std::string::npos) << out.str();
  ASSERT_TRUE(g_scratch_made);
  EXPECT_FALSE(fs::exists(g_held_scratch)) << "left behind: " << g_held_scratch;

  // The case still returns normally later; its own removal finds nothing.
  g_release_holder = true;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (qev::harness::stuck_case_threads() != stuck_before &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(qev::harness::stuck_case_threads(), stuck_before);
}

void makes_a_scratch_dir() {
  ScratchDir scratch;
}

void asks_for_the_temporary_directory() {
  (void)CASE_MUST(qev::selfcheck::platform::temp_directory());
}

TEST(CaseGuards, UnusableTemporaryDirectoryIsNamedInTheFailure) {
  ScratchDir holder;  // made while the temporary directory is still usable
  const fs::path plain_file = holder.path() / "plain-file";
  std::ofstream(plain_file) << "not a directory";
  struct Row {
    std::string setting;
    std::string message;  // the failure holds this text
  };
#ifdef _WIN32
  // Windows takes the temporary directory from TMP (then TEMP), and gives it
  // back as a full path ending in a separator; the failure names it, quoted
  // with its backslashes escaped.
  const char* const variable = "TMP";
  const Row rows[] = {
      {plain_file.string(), "\\\\plain-file\\\\\": Not a directory\n"},
  };
#else
  const char* const variable = "TMPDIR";
  const Row rows[] = {
      {"/nonexistent-qev-temp/sub",
       "the system temporary directory \"/nonexistent-qev-temp/sub\" (from TMPDIR): "
       "No such file or directory\n"},
      {plain_file.string(), "the system temporary directory \"" + plain_file.string() +
                                "\" (from TMPDIR): Not a directory\n"},
      {"",
       "the system temporary directory \"\" (from TMPDIR): No such file or "
       "directory\n"},
  };
#endif
  std::lock_guard lock(qev::case_guards::ENV_LOCK);
  EnvSnapshot env(std::array<std::string_view, 1>{variable});
  // A scratch directory and a case asking for the directory itself give the
  // same reason.
  const qev::harness::Case cases[] = {
      {"guards::makes_a_scratch_dir", &makes_a_scratch_dir},
      {"guards::asks_for_the_temporary_directory", &asks_for_the_temporary_directory}};
  for (const Row& row : rows) {
    ASSERT_TRUE(qev::platform::set_env(variable, row.setting));
    for (const qev::harness::Case& c : cases) {
      std::string report;
      EXPECT_EQ(run_cases({c}, report), qev::harness::kExitFailed);
      EXPECT_NE(report.find(row.message), std::string::npos) << report;
      EXPECT_EQ(report.find("<unprintable>"), std::string::npos) << report;
    }
  }
}

}  // namespace
