// Every operation that takes a name or a path, tried with names that are not
// ASCII. On POSIX a name is bytes and these pass trivially; as a Windows
// program each UTF-8 text must reach the system as the same UTF-16 name, not
// through the ANSI code page, where it would name another file or none.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "file_test_support.hpp"
#include "qev/common/handoff.hpp"
#include "qev/common/internal/file_text.hpp"
#include "qev/common/quazo.hpp"
#include "qev/common/spool.hpp"
#include "qev/common/types.hpp"
#include "qev/common/wrapper_state.hpp"
#include "qev/common/zibery.hpp"
#include "qev/live/start.hpp"
#include "qev/live/timed_pulse.hpp"
#include "qev/live/wrapper/echo_fire.hpp"
#include "qev/platform/internal/env.hpp"
#include "qev/platform/internal/path.hpp"
#include "qev/platform/internal/read.hpp"
#include "qev/zib/hook_idle.hpp"
#include "selfcheck/case_guards.hpp"

namespace {

namespace fs = std::filesystem;

// Latin, Cyrillic, CJK and a character outside the Basic Multilingual Plane
// (a UTF-16 surrogate pair on Windows).
constexpr const char* kNonAsciiNames[] = {"caf\u00e9", "\u0436\u0443\u0440\u043d\u0430\u043b",
                                          "\u65e5\u672c", "note \U0001F4DD"};

class NonAsciiNames : public ::testing::TestWithParam<const char*> {
 public:
  qev::case_guards::EnvScratch scratch_{qev::case_guards::IDLE_HOOK_VARS};

  // A directory named by the parameter, inside the scratch directory.
  fs::path named(const std::string& suffix = "") const {
    return scratch_.path() / qev::platform::path_from_utf8(GetParam() + suffix).value();
  }
  static void put(const fs::path& path, const std::string& text) {
    test_support::put_file(path, text);
  }
  static std::optional<std::string> content(const fs::path& path) {
    return test_support::file_content(path);
  }
  void home_is(const fs::path& home) {
    ASSERT_TRUE(qev::platform::set_env("QEV_HOME", qev::platform::path_to_utf8(home).value()));
    ASSERT_TRUE(qev::platform::remove_env("ZIB_ECHO_COMMUNE"));
  }
};

TEST_P(NonAsciiNames, StateFileWriteAndLoad) {
  const fs::path file =
      named("-dir") / qev::platform::path_from_utf8(GetParam() + std::string(".json")).value();
  fs::create_directories(file.parent_path());
  const qev::common::wrapper_state::WrapperHandoffState state{GetParam(), 7, -1};
  ASSERT_TRUE(qev::common::wrapper_state::write_atomic(file, state));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(qev::common::wrapper_state::load_and_delete(file), state);
  EXPECT_FALSE(fs::exists(file));
}

TEST_P(NonAsciiNames, LogRelocation) {
  const fs::path log = named("-src") / "agent.log";
  put(log, "line\n");
  const std::string dest_name = GetParam() + std::string(".log");
  qev::live::start::relocate_log_file(log, named("-dst"), dest_name);
  EXPECT_EQ(content(named("-dst") / qev::platform::path_from_utf8(dest_name).value()), "line\n");
  EXPECT_EQ(content(log), "");
}

TEST_P(NonAsciiNames, MessageFile) {
  const fs::path file = named(".txt");
  put(file, "from " + std::string(GetParam()) + "\n");
  auto body = qev::live::timed_pulse::resolve_body({}, qev::platform::path_to_utf8(file).value());
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "from " + std::string(GetParam()));
}

TEST_P(NonAsciiNames, SpoolUnderANonAsciiBase) {
  const fs::path base = named("-base");
  home_is(named("-home"));  // where the enqueue's marker goes
  ASSERT_TRUE(qev::common::spool::spool_message("alpha", "bob", GetParam(), base));
  EXPECT_TRUE(fs::exists(base / "alpha" / "spool.db"));
  EXPECT_EQ(qev::common::spool::pending_count("alpha", base).value_or(-1), 1);
  auto drained = qev::common::spool::drain_all("alpha", base);
  ASSERT_TRUE(drained);
  EXPECT_EQ(*drained, std::vector<std::string>{"__REPLY_TO__:bob\n" + std::string(GetParam())});
}

TEST_P(NonAsciiNames, HomeHookMarkerAndMultiplexer) {
  const fs::path home = named("-home");
  home_is(home);
  EXPECT_EQ(qev::common::zibery::qev_home(), home);
  EXPECT_TRUE(fs::is_directory(home));
  EXPECT_EQ(qev::common::zibery::agent_dir("alpha"), home / "zibery" / "alpha");

  qev::common::types::InfoJson info("alpha", "test", 1, "sess",
                                    qev::common::types::PerchState::Live, std::nullopt);
  put(home / "zibery" / "alpha" / "info.json", qev::common::types::to_json(info));
  put(home / "zibery" / "alpha-psyche" / "ready", "");
  qev::zib::hook_idle::run_idle_hook("alpha");
  EXPECT_TRUE(fs::exists(home / "zibery" / "alpha-psyche" / ".more-done"));

  qev::common::zibery::mark_has_messages("alpha");
  EXPECT_TRUE(fs::exists(home / "zibery" / "alpha" / ".has-messages"));

  auto missing = qev::common::quazo::QuazoClient::create();
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().message,
      "quazo.exe not found at " + qev::platform::path_to_utf8(home / "bin" / "quazo.exe").value());
  put(home / "bin" / "quazo.exe", "");
  auto found = qev::common::quazo::QuazoClient::create();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->exe(), home / "bin" / "quazo.exe");
}

TEST_P(NonAsciiNames, SentinelAgeAndSameFile) {
  const fs::path sentinel = named("-psyche") / ".more-done";
  using qev::live::wrapper::echo_fire::fire_decision;
  EXPECT_TRUE(std::holds_alternative<qev::live::wrapper::echo_fire::SkipNoSentinel>(
      fire_decision(sentinel, qev::common::Duration::from_secs(0))));
  put(sentinel, "");
  EXPECT_TRUE(std::holds_alternative<qev::live::wrapper::echo_fire::Fire>(
      fire_decision(sentinel, qev::common::Duration::from_secs(0))));

  const fs::path exe = named(".exe");
  put(exe, "");
  fs::create_directories(named());
  EXPECT_TRUE(qev::common::handoff::is_same_file(exe, named() / ".." / exe.filename()));
}

INSTANTIATE_TEST_SUITE_P(Names, NonAsciiNames, ::testing::ValuesIn(kNonAsciiNames),
                         [](const auto& info) { return "Name" + std::to_string(info.index); });

}  // namespace
