#include "qev/zib/hook_idle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "qev/common/internal/file_text.hpp"
#include "qev/common/types.hpp"
#include "qev/platform/clock.hpp"
#include "qev/platform/internal/env.hpp"
#include "qev/platform/internal/read.hpp"
#include "selfcheck/case_guards.hpp"
#include "selfcheck/platform/os.hpp"

namespace {

namespace fs = std::filesystem;
using qev::common::types::InfoJson;
using qev::common::types::PerchState;
using qev::zib::hook_idle::run_idle_hook;

// The registered cases' set-up: the environment lock, the idle-hook
// variables, and a scratch directory as the suite home with the guard unset.
class HookIdle : public ::testing::Test {
 public:
  std::lock_guard<std::mutex> lock_{qev::case_guards::ENV_LOCK};
  qev::case_guards::EnvSnapshot env_{qev::case_guards::IDLE_HOOK_VARS};
  qev::case_guards::ScratchDir scratch_;

  void SetUp() override {
    ASSERT_TRUE(qev::platform::set_env("QEV_HOME", scratch_.path().string()));
    ASSERT_TRUE(qev::platform::remove_env("ZIB_ECHO_COMMUNE"));
  }

  fs::path dir(const std::string& id) const { return scratch_.path() / "zibery" / id; }
  fs::path sentinel(const std::string& id = "alpha") const {
    return dir(id + "-psyche") / ".more-done";
  }

  static void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(qev::common::file_text::write_file(path, text));
  }
  void put_info(PerchState state, const std::string& session_id, const std::string& id = "alpha",
                const std::string& zib_id = "alpha") {
    InfoJson info(zib_id, "test", 1, session_id, state, std::nullopt);
    put(dir(id) / "info.json", qev::common::types::to_json(info));
  }
  void put_ready(const std::string& id = "alpha") { put(dir(id + "-psyche") / "ready", ""); }
  // Everything the hook needs to write the sentinel for "alpha".
  void put_qualifying() {
    put_info(PerchState::Live, "sess-uuid-1");
    put_ready();
  }
  static std::optional<std::string> content(const fs::path& path) {
    auto text = qev::platform::read_file(path, 1 << 20);
    return text ? std::optional(*text) : std::nullopt;
  }
};

// Each way the hook stops early, applied to an otherwise qualifying set-up.
struct Skip {
  const char* name;
  void (*spoil)(HookIdle&);
};

void PrintTo(const Skip& skip, std::ostream* os) {
  *os << skip.name;
}

class HookIdleSkips : public HookIdle, public ::testing::WithParamInterface<Skip> {};

TEST_P(HookIdleSkips, WriteNothingAndLeaveAnExistingSentinelAlone) {
  for (bool sentinel_there : {false, true}) {
    SCOPED_TRACE(sentinel_there ? "sentinel already there" : "no sentinel");
    put_qualifying();
    if (sentinel_there) put(sentinel(), "keep me");
    GetParam().spoil(*this);
    run_idle_hook("alpha");
    EXPECT_EQ(content(sentinel()),
              sentinel_there ? std::optional<std::string>("keep me") : std::nullopt);
    fs::remove_all(scratch_.path() / "zibery");
    ASSERT_TRUE(qev::platform::remove_env("ZIB_ECHO_COMMUNE"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    HookIdle, HookIdleSkips,
    ::testing::Values(
        Skip{"GuardOne",
             [](HookIdle&) { ASSERT_TRUE(qev::platform::set_env("ZIB_ECHO_COMMUNE", "1")); }},
        Skip{"GuardZero",
             [](HookIdle&) { ASSERT_TRUE(qev::platform::set_env("ZIB_ECHO_COMMUNE", "0")); }},
        Skip{"InfoMissing", [](HookIdle& t) { fs::remove(t.dir("alpha") / "info.json"); }},
        Skip{"InfoNotUtf8",
             [](HookIdle& t) {
               HookIdle::put(t.dir("alpha") / "info.json", "{\"zib_id\":\"\xFF\"}");
             }},
        Skip{"InfoUnparsable",
             [](HookIdle& t) { HookIdle::put(t.dir("alpha") / "info.json", "{"); }},
        Skip{"InfoIsADirectory",
             [](HookIdle& t) {
               fs::remove(t.dir("alpha") / "info.json");
               fs::create_directory(t.dir("alpha") / "info.json");
             }},
        Skip{"PerchPsyche", [](HookIdle& t) { t.put_info(PerchState::Psyche, "sess-uuid-1"); }},
        Skip{"PerchListener", [](HookIdle& t) { t.put_info(PerchState::Listener, "sess-uuid-1"); }},
        Skip{"SessionEmpty", [](HookIdle& t) { t.put_info(PerchState::Live, ""); }},
        Skip { "ReadyMissing", [](HookIdle& t) { fs::remove(t.dir("alpha-psyche") / "ready"); } }
#ifndef _WIN32
        // Not on Windows: making a symbolic link there needs a privilege the
        // test cannot count on, and Wine does not implement it at all.
        ,
        Skip{"ReadyDanglingLink",
             [](HookIdle& t) {
               fs::remove(t.dir("alpha-psyche") / "ready");
               fs::create_symlink(t.dir("nowhere"), t.dir("alpha-psyche") / "ready");
             }}
#endif
        ),
    [](const ::testing::TestParamInfo<Skip>& info) { return std::string(info.param.name); });

TEST_F(HookIdle, WritesAZeroByteSentinelInTheCompanionsDirectory) {
  put_qualifying();
  run_idle_hook("alpha");
  EXPECT_EQ(content(sentinel()), "");
  EXPECT_FALSE(fs::exists(dir("alpha") / ".more-done"));
}

TEST_F(HookIdle, ExistingSentinelIsCutInPlaceAndKeepsItsCreationTime) {
  put_qualifying();
  put(sentinel(), "some content");
  const auto created = qev::platform::file_creation_time(sentinel());
  ASSERT_TRUE(created);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  run_idle_hook("alpha");
  EXPECT_EQ(content(sentinel()), "");
  if (qev::selfcheck::platform::running_under_wine()) {
    // Wine on a Linux file system reports the last change time as the
    // creation time, so it cannot show that the birth time stays; what it
    // can show is that the file was cut, not replaced by a younger one made
    // before the cut.
    const auto after = qev::platform::file_creation_time(sentinel());
    ASSERT_TRUE(after);
    EXPECT_GE(*after, *created);
  } else {
    EXPECT_EQ(qev::platform::file_creation_time(sentinel()), created);
  }
}

TEST_F(HookIdle, EmptyGuardCountsAsUnset) {
  put_qualifying();
  ASSERT_TRUE(qev::platform::set_env("ZIB_ECHO_COMMUNE", ""));
  run_idle_hook("alpha");
  EXPECT_EQ(content(sentinel()), "");
}

TEST_F(HookIdle, GuardStopsBeforeAnyDirectoryIsResolved) {
  const fs::path home = scratch_.path() / "not-yet";
  ASSERT_TRUE(qev::platform::set_env("QEV_HOME", home.string()));
  ASSERT_TRUE(qev::platform::set_env("ZIB_ECHO_COMMUNE", "0"));
  run_idle_hook("alpha");
  EXPECT_FALSE(fs::exists(home));
  // Without the guard the same run creates the home and its zibery directory.
  ASSERT_TRUE(qev::platform::remove_env("ZIB_ECHO_COMMUNE"));
  run_idle_hook("alpha");
  EXPECT_TRUE(fs::is_directory(home / "zibery"));
}

TEST_F(HookIdle, ReadyMarkerOfAnyKindCounts) {
  put_info(PerchState::Live, "sess-uuid-1");
  fs::create_directories(dir("alpha-psyche") / "ready");
  run_idle_hook("alpha");
  EXPECT_EQ(content(sentinel()), "");
}

TEST_F(HookIdle, OnlyStateAndSessionOfTheRecordMatter) {
  // "zib_id" is not compared with the agent, and blanks are a session.
  put_info(PerchState::Live, "  ", "alpha", "someone-else");
  put_ready();
  run_idle_hook("alpha");
  EXPECT_EQ(content(sentinel()), "");
}

TEST_F(HookIdle, CompanionIsAlwaysTheIdentifierPlusPsyche) {
  put_info(PerchState::Live, "sess-uuid-1", "alpha-psyche");
  put_ready("alpha-psyche");
  run_idle_hook("alpha-psyche");
  EXPECT_EQ(content(sentinel("alpha-psyche")), "");
  EXPECT_FALSE(fs::exists(sentinel()));
}

TEST_F(HookIdle, IdentifierThatIsNotAPlainTokenIsIgnored) {
  // Everything a traversing identifier would need is in place one level up.
  put(scratch_.path() / "evil" / "info.json",
      qev::common::types::to_json(InfoJson("x", "test", 1, "s", PerchState::Live, std::nullopt)));
  put(scratch_.path() / "evil-psyche" / "ready", "");
  run_idle_hook("../evil");
  EXPECT_FALSE(fs::exists(scratch_.path() / "evil-psyche" / ".more-done"));
}

TEST_F(HookIdle, SentinelThatCannotBeCreatedIsIgnored) {
  put_info(PerchState::Live, "sess-uuid-1");
  put_ready();
  // A directory in the sentinel's place makes the truncating open fail.
  fs::create_directory(sentinel());
  ASSERT_NO_THROW(run_idle_hook("alpha"));
  EXPECT_TRUE(fs::is_directory(sentinel()));
}

}  // namespace
