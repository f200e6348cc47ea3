#include "qev/zib/poll.hpp"

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/platform/internal/env.hpp"
#include "selfcheck/case_guards.hpp"
#include "selfcheck/harness/check.hpp"

namespace {

using Argv = std::vector<std::string>;
using qev::zib::poll::rewrite_argv;

TEST(Poll, AgentIdentifierIsCopiedUnchangedWhateverItSays) {
  EXPECT_EQ(rewrite_argv("", false, false), (Argv{"poll", "", "listen"}));
  EXPECT_EQ(rewrite_argv("--setup", false, false), (Argv{"poll", "--setup", "listen"}));
  EXPECT_EQ(rewrite_argv("--live", false, true), (Argv{"poll", "--live", "listen", "--psyche"}));
  EXPECT_EQ(rewrite_argv(" Mixed Case ", true, false),
            (Argv{"poll", " Mixed Case ", "listen", "--live"}));
}

TEST(Poll, AtMostOneModeFlag) {
  for (bool live : {false, true}) {
    for (bool psyche : {false, true}) {
      const Argv argv = rewrite_argv("a", live, psyche);
      const Argv prefix{"poll", "a", "listen"};
      ASSERT_GE(argv.size(), 3u);
      EXPECT_EQ(Argv(argv.begin(), argv.begin() + 3), prefix);
      const std::optional<std::string> mode =
          psyche ? std::optional<std::string>("--psyche")
                 : (live ? std::optional<std::string>("--live") : std::nullopt);
      EXPECT_EQ(argv.size(), mode ? 4u : 3u) << live << psyche;
      if (mode && argv.size() == 4) {
        EXPECT_EQ(argv[3], *mode);
      }
    }
  }
}

// The registered case shows the list in this form when it fails.
TEST(Poll, ListPrintsAsBracketedQuotedTexts) {
  EXPECT_EQ(qev::harness::show(rewrite_argv("id", false, false)), R"(["poll", "id", "listen"])");
}

class HandoffChild : public ::testing::Test {
 protected:
  static constexpr std::array<std::string_view, 1> kVars = {
      qev::common::handoff::HANDOFF_CHILD_ENV};
  std::lock_guard<std::mutex> lock_{qev::case_guards::ENV_LOCK};
  qev::case_guards::EnvSnapshot env_{kVars};
};

TEST_F(HandoffChild, AbsentOrEmptyMeansNo) {
  ASSERT_TRUE(qev::platform::remove_env(qev::common::handoff::HANDOFF_CHILD_ENV));
  EXPECT_FALSE(qev::zib::poll::is_handoff_child());
  ASSERT_TRUE(qev::platform::set_env(qev::common::handoff::HANDOFF_CHILD_ENV, ""));
  EXPECT_FALSE(qev::zib::poll::is_handoff_child());
}

TEST_F(HandoffChild, AnyNonEmptyValueMeansYes) {
  for (std::string_view value : {qev::zib::poll::HANDOFF_CHILD_VALUE, std::string_view("0"),
                                 std::string_view("true"), std::string_view(" ")}) {
    ASSERT_TRUE(qev::platform::set_env(qev::common::handoff::HANDOFF_CHILD_ENV, value));
    EXPECT_TRUE(qev::zib::poll::is_handoff_child()) << '"' << value << '"';
  }
}

}  // namespace
