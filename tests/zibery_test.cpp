#include "qev/common/zibery.hpp"
#include "qev/common/spool.hpp"
#include "support/platform/env_not_unicode.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qev/common/fatal.hpp"
#include "qev/platform/internal/env.hpp"
#include "qev/platform/internal/path.hpp"
#include "selfcheck/case_guards.hpp"

namespace {

namespace fs = std::filesystem;
using qev::common::FatalError;
namespace zibery = qev::common::zibery;

// Each test owns the home variables and a scratch directory, in the order the
// registered cases use.
class Zibery : public ::testing::Test {
 protected:
  qev::case_guards::EnvScratch scratch_{qev::case_guards::HOME_VARS};

  const fs::path& s() const { return scratch_.path(); }
  static void set(const char* name, const std::string& value) {
    ASSERT_TRUE(qev::platform::set_env(name, value));
  }
  static void unset(const char* name) { ASSERT_TRUE(qev::platform::remove_env(name)); }

  // Runs `fn` and returns the message of the FatalError it raised, if any.
  template <class Fn>
  static std::optional<std::string> fatal_message(Fn fn) {
    try {
      fn();
    } catch (const FatalError& e) {
      return e.what();
    }
    return std::nullopt;
  }
};

TEST_F(Zibery, OverrideWithMissingParentsCreatesTheWholeChain) {
  const fs::path home = s() / "a" / "b" / "c";
  set("QEV_HOME", qev::platform::path_to_utf8(home).value());
  EXPECT_EQ(zibery::qev_home(), home);
  EXPECT_TRUE(fs::is_directory(home));
}

TEST_F(Zibery, OverrideNamingAPlainFileIsReturnedAsIs) {
  const fs::path file = s() / "plain";
  std::ofstream(file) << "x";
  set("QEV_HOME", qev::platform::path_to_utf8(file).value());
  EXPECT_EQ(zibery::qev_home(), file);
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(
      fatal_message([] { zibery::bin_dir(); }).value_or("").rfind("Failed to create bin dir: ", 0),
      0u);
  EXPECT_EQ(fatal_message([] { zibery::agent_dir("alpha"); })
                .value_or("")
                .rfind("Failed to create zibery directory: ", 0),
            0u);
}

TEST_F(Zibery, OverrideIsTakenVerbatim) {
  const std::string raw = qev::platform::path_to_utf8(s()).value() + "/with space/./x";
  set("QEV_HOME", raw);
  EXPECT_EQ(qev::platform::path_to_utf8(zibery::qev_home()).value(), raw);
}

TEST_F(Zibery, EmptyOverrideBehavesLikeAbsent) {
  set("LOCALAPPDATA", qev::platform::path_to_utf8(s()).value());
  unset("QEV_HOME");
  const fs::path absent = zibery::qev_home();
  set("QEV_HOME", "");
  EXPECT_EQ(zibery::qev_home(), absent);
  EXPECT_EQ(absent, s() / "qev");
}

TEST_F(Zibery, PlatformDefaultFallsBackToUserProfile) {
  unset("QEV_HOME");
  struct Row {
    std::optional<std::string> local, profile;
    fs::path expected;
  };
  const Row rows[] = {
      {"", "/home/u", fs::path("/home/u") / "AppData" / "Local" / "qev"},
      {std::nullopt, "/home/u", fs::path("/home/u") / "AppData" / "Local" / "qev"},
      {std::nullopt, "", fs::path("AppData") / "Local" / "qev"},
      {"/l", "/home/u", fs::path("/l") / "qev"},
  };
  for (const Row& row : rows) {
    row.local ? set("LOCALAPPDATA", *row.local) : unset("LOCALAPPDATA");
    row.profile ? set("USERPROFILE", *row.profile) : unset("USERPROFILE");
    EXPECT_EQ(zibery::platform_default(), row.expected);
  }
}

TEST_F(Zibery, NoDefaultHomeIsFatal) {
  unset("QEV_HOME");
  unset("USERPROFILE");
  for (const char* local : std::array<const char*, 2>{"", nullptr}) {
    local ? set("LOCALAPPDATA", local) : unset("LOCALAPPDATA");
    EXPECT_EQ(fatal_message([] { zibery::qev_home(); }),
              "LOCALAPPDATA or USERPROFILE must be set on Windows");
  }
  ASSERT_TRUE(qev::platform::set_env_not_unicode("USERPROFILE"));
  EXPECT_TRUE(fatal_message([] { zibery::platform_default(); })) << "not Unicode counts as unset";
}

TEST_F(Zibery, UncreatableHomesAreFatalWithTheirMessages) {
  const fs::path file = s() / "plain";
  std::ofstream(file) << "x";
  set("QEV_HOME", qev::platform::path_to_utf8(file / "home").value());
  EXPECT_EQ(fatal_message([] { zibery::qev_home(); })
                .value_or("")
                .rfind("Failed to create QEV_HOME directory: ", 0),
            0u);
  unset("QEV_HOME");
  set("LOCALAPPDATA", qev::platform::path_to_utf8(file).value());
  EXPECT_EQ(fatal_message([] { zibery::qev_home(); })
                .value_or("")
                .rfind("Failed to create qev home directory: ", 0),
            0u);
}

// Homes named in non-ASCII text: the environment holds UTF-8 (UTF-16 on
// Windows), never the ANSI code page, and the directories made are the ones
// named.
TEST_F(Zibery, NonAsciiHomesAreTheDirectoriesNamed) {
  const std::string name = "caf\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC";
  const fs::path dir = s() / qev::platform::path_from_utf8(name).value();
  set("QEV_HOME", qev::platform::path_to_utf8(dir / "home").value());
  EXPECT_EQ(zibery::qev_home(), dir / "home");
  EXPECT_EQ(zibery::agent_dir("alpha"), dir / "home" / "zibery" / "alpha");
  EXPECT_TRUE(fs::is_directory(dir / "home" / "zibery"));
  unset("QEV_HOME");
  set("LOCALAPPDATA", qev::platform::path_to_utf8(dir / "local").value());
  EXPECT_EQ(zibery::qev_home(), dir / "local" / "qev");
  EXPECT_TRUE(fs::is_directory(dir / "local" / "qev"));
  unset("LOCALAPPDATA");
  set("USERPROFILE", qev::platform::path_to_utf8(dir).value());
  EXPECT_EQ(zibery::platform_default(), dir / "AppData" / "Local" / "qev");
  // Exactly one directory, with the name as given.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(s()))
    names.push_back(qev::platform::path_to_utf8(entry.path().filename()).value());
  EXPECT_EQ(names, std::vector<std::string>{name});
}

TEST_F(Zibery, AgentDirCreatesZiberyButNotTheAgent) {
  set("QEV_HOME", qev::platform::path_to_utf8(s()).value());
  EXPECT_EQ(zibery::agent_dir("alpha"), s() / "zibery" / "alpha");
  EXPECT_TRUE(fs::is_directory(s() / "zibery"));
  EXPECT_FALSE(fs::exists(s() / "zibery" / "alpha"));
}

TEST_F(Zibery, MarkHasMessages) {
  set("QEV_HOME", qev::platform::path_to_utf8(s()).value());
  const fs::path marker = s() / "zibery" / "alpha" / ".has-messages";
  zibery::mark_has_messages("alpha");
  EXPECT_FALSE(fs::exists(marker.parent_path())) << "a missing agent directory stays missing";

  fs::create_directories(marker.parent_path());
  zibery::mark_has_messages("alpha");
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(fs::file_size(marker), 0u);

  std::ofstream(marker) << "stale content";
  zibery::mark_has_messages("alpha");
  EXPECT_EQ(fs::file_size(marker), 0u) << "an existing marker is truncated";
}

TEST_F(Zibery, MarkHasMessagesWritesNothingForARejectedIdentifier) {
  set("QEV_HOME", qev::platform::path_to_utf8(s() / "home").value());
  fs::create_directories(s() / "home" / "zibery");
  for (const char* id : {"..", "../escape", "a/b", ""}) zibery::mark_has_messages(id);
  EXPECT_FALSE(fs::exists(s() / "home" / ".has-messages"));
  EXPECT_FALSE(fs::exists(s() / "home" / "zibery" / ".has-messages"));
  EXPECT_FALSE(fs::exists(s() / "escape"));
}

// An identifier that names no path meets the resolvers' error model, the
// platform layer's reason appended, before anything is created; an
// identifier that common::id_validate rejects is only ignored by
// mark_has_messages.
TEST_F(Zibery, IdentifierThatIsNoPathIsFatalWithTheReason) {
  set("QEV_HOME", qev::platform::path_to_utf8(s() / "home").value());
  using namespace std::string_literals;
  const std::string with_nul = "a\0b"s;
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { zibery::has_messages_marker(with_nul); },
           [&] { zibery::agent_dir(with_nul); },
       }) {
    EXPECT_EQ(fatal_message(call),
              "Agent identifier is not a path: a path cannot hold a NUL character");
  }
  EXPECT_FALSE(fs::exists(s() / "home")) << "the home was created for a refused identifier";
  EXPECT_EQ(fatal_message([] { zibery::mark_has_messages("a\0b"s); }), std::nullopt);
  EXPECT_FALSE(fs::exists(s() / "home" / "zibery" / "a"));
}

TEST_F(Zibery, ConcurrentCreationSucceeds) {
  set("QEV_HOME", qev::platform::path_to_utf8(s() / "deep" / "home").value());
  std::vector<std::jthread> threads;
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      try {
        zibery::agent_dir("alpha");
        zibery::bin_dir();
      } catch (const std::exception& e) {
        const std::lock_guard lock(failures_mutex);
        failures.emplace_back(e.what());
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(s() / "deep" / "home" / "zibery"));
  EXPECT_TRUE(fs::is_directory(s() / "deep" / "home" / "bin"));
}

}  // namespace

namespace {

// An enqueue needs the suite home for its marker. With no home to be had it
// fails before it stores anything, so a caller that tries again does not
// queue the message twice.
TEST_F(Zibery, EnqueueWithoutAHomeFailsBeforeItStoresTheRow) {
  namespace spool = qev::common::spool;
  const fs::path base = s() / "stores";
  for (const auto enqueue : {&spool::spool_message, &spool::spool_message_deferred}) {
    unset("QEV_HOME");
    unset("LOCALAPPDATA");
    unset("USERPROFILE");
    EXPECT_EQ(fatal_message([&] { (void)enqueue("alpha", "bob", "hello", base); }),
              "LOCALAPPDATA or USERPROFILE must be set on Windows");
    set("QEV_HOME", qev::platform::path_to_utf8(s() / "home").value());
    auto stored = spool::peek_all("alpha", base);
    ASSERT_TRUE(stored) << spool::diagnostic(stored.error());
    EXPECT_TRUE(stored->empty()) << "the failed enqueue stored its row";
  }
}

}  // namespace
