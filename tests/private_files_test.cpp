// What the library creates is its user's alone on POSIX: every directory it
// makes is 0700 and every file 0600 under the usual umask 022, while what
// was already there keeps the mode it had. (Windows has no modes: files
// inherit their folder's access list, and these tests skip.)
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "file_test_support.hpp"
#include "qev/common/spool.hpp"
#include "qev/common/types.hpp"
#include "qev/common/wrapper_state.hpp"
#include "qev/common/zibery.hpp"
#include "qev/live/start.hpp"
#include "qev/platform/internal/env.hpp"
#include "qev/platform/internal/path.hpp"
#include "qev/zib/hook_idle.hpp"
#include "selfcheck/case_guards.hpp"
#include "support/platform/file_mask.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = qev::common::wrapper_state;
using qev::common::types::InfoJson;
using qev::common::types::PerchState;

constexpr fs::perms kPrivateDirectory = fs::perms::owner_all;
constexpr fs::perms kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms kShared = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;

fs::perms mode_of(const fs::path& path) {
  return fs::symlink_status(path).permissions() & fs::perms::mask;
}

std::string octal(fs::perms perms) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(perms));
  return text;
}

// A suite home that does not exist yet, under umask 022, with the
// environment it is named by.
class PrivateFiles : public ::testing::Test {
 public:
  qev::case_guards::EnvScratch scratch_{qev::case_guards::IDLE_HOOK_VARS};
  qev::platform::ScopedFileMask mask_{022};

  void SetUp() override {
    if (!qev::platform::ScopedFileMask::supported()) GTEST_SKIP() << "no file modes here";
    ASSERT_TRUE(qev::platform::set_env("QEV_HOME", qev::platform::path_to_utf8(home()).value()));
    ASSERT_TRUE(qev::platform::remove_env("ZIB_ECHO_COMMUNE"));
  }

  fs::path home() const { return scratch_.path() / "home"; }
  fs::path zibery() const { return home() / "zibery"; }

  // Made by the test itself (with the umask's modes), so not judged.
  void put(const fs::path& path, const std::string& text) {
    for (fs::path level = path.parent_path(); !fs::exists(level); level = level.parent_path())
      made_by_test_.insert(level);
    test_support::put_file(path, text);
    made_by_test_.insert(path);
  }

  std::set<fs::path> made_by_test_;
};

TEST_F(PrivateFiles, EverythingCreatedIsTheOwnersAlone) {
  // A store, its marker and the suite home with it.
  ASSERT_TRUE(qev::common::spool::spool_message("alpha", "bob", "secret", zibery()));
  ASSERT_EQ(qev::common::spool::drain_one("alpha", zibery()).value(), "__REPLY_TO__:bob\nsecret");
  qev::common::zibery::mark_has_messages("alpha");
  // A hand-over state, replaced once through its staged file.
  const fs::path state = zibery() / "alpha" / "wrapper-state.json";
  ASSERT_TRUE(ws::write_atomic(state, {"one", 1, 1}));
  ASSERT_TRUE(ws::write_atomic(state, {"two", 2, 2}));
  // The idle hook's sentinel.
  put(zibery() / "alpha" / "info.json",
      qev::common::types::to_json(
          InfoJson("alpha", "test", 1, "sess-1", PerchState::Live, std::nullopt)));
  put(zibery() / "alpha-psyche" / "ready", "");
  qev::zib::hook_idle::run_idle_hook("alpha");
  // A relocated log, into directories that do not exist yet.
  put(scratch_.path() / "agent.log", "log line\n");
  qev::live::start::relocate_log_file(scratch_.path() / "agent.log", home() / "logs" / "alpha",
                                      "agent.log");

  const std::set<fs::path> expected = {
      home(),
      zibery(),
      zibery() / "alpha",
      zibery() / "alpha" / "spool.db",
      zibery() / "alpha" / "spool.db-wal",
      zibery() / "alpha" / "spool.db-shm",
      zibery() / "alpha" / "spool.lock",
      zibery() / "alpha" / ".has-messages",
      state,
      zibery() / "alpha" / "wrapper-state.json.lock",
      zibery() / "alpha-psyche" / ".more-done",
      home() / "logs",
      home() / "logs" / "alpha",
      home() / "logs" / "alpha" / "agent.log",
  };
  std::set<fs::path> judged;
  for (const auto& entry : fs::recursive_directory_iterator(scratch_.path())) {
    const fs::path& path = entry.path();
    if (made_by_test_.contains(path) || path == scratch_.path() / "agent.log") continue;
    judged.insert(path);
    const fs::perms want = entry.is_directory() ? kPrivateDirectory : kPrivateFile;
    EXPECT_EQ(octal(mode_of(path)), octal(want)) << path;
  }
  for (const fs::path& path : expected) EXPECT_TRUE(judged.contains(path)) << path << " missing";
}

TEST_F(PrivateFiles, WhatWasThereKeepsItsMode) {
  // The user chose these: a shared agent directory and a readable marker.
  const fs::path beta = zibery() / "beta";
  fs::create_directories(beta);
  for (const fs::path& dir : {home(), zibery(), beta})
    fs::permissions(dir, kShared, fs::perm_options::replace);
  const fs::perms readable_file = kPrivateFile | fs::perms::group_read | fs::perms::others_read;
  put(beta / ".has-messages", "");
  fs::permissions(beta / ".has-messages", readable_file, fs::perm_options::replace);

  ASSERT_TRUE(qev::common::spool::spool_message("beta", "bob", "hello", zibery()));

  for (const fs::path& dir : {home(), zibery(), beta})
    EXPECT_EQ(octal(mode_of(dir)), octal(kShared)) << dir;
  EXPECT_EQ(octal(mode_of(beta / ".has-messages")), octal(readable_file));
  // New files in it are still private.
  EXPECT_EQ(octal(mode_of(beta / "spool.db")), octal(kPrivateFile));
}

}  // namespace
