#include "qev/live/wrapper/echo_fire.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "qev/common/internal/file_text.hpp"
#include "qev/platform/internal/read.hpp"
#include "selfcheck/case_guards.hpp"

namespace {

namespace fs = std::filesystem;
using qev::common::Duration;
using namespace qev::live::wrapper::echo_fire;

constexpr Duration kWindow = ECHO_COMMUNE_WINDOW;

TEST(EchoFire, DecisionForAKnownAge) {
  struct Row {
    Duration age, window;
    EchoFireDecision expected;
  };
  const Row rows[] = {
      {kWindow, kWindow, Fire{}},  // equality fires
      {Duration{899, 999'999'999}, kWindow, SkipSentinelFresh{Duration{0, 1}}},
      {Duration{}, kWindow, SkipSentinelFresh{kWindow}},
      {Duration{1, 500'000'000}, kWindow, SkipSentinelFresh{Duration{898, 500'000'000}}},
      {Duration{}, Duration{}, Fire{}},
      {Duration{901, 0}, kWindow, Fire{}},
      {Duration::max(), kWindow, Fire{}},
      {Duration::max(), Duration::max(), Fire{}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(decision_for_age(row.age, row.window), row.expected)
        << qev::common::diagnostic(row.age) << " / " << qev::common::diagnostic(row.window);
  }
}

TEST(EchoFire, AgeFromTheCreationTime) {
  using namespace std::chrono_literals;
  const auto now = qev::platform::wall_now();
  EXPECT_EQ(age_at(now, now), Duration{});
  EXPECT_EQ(age_at(now - 90s - 250ms, now), (Duration{90, 250'000'000}));
  // A creation time after now (the clock was set back) is older than any window.
  EXPECT_EQ(age_at(now + 1ns, now), Duration::max());
  EXPECT_EQ(age_at(now + 24h, now), Duration::max());
  EXPECT_EQ(decision_for_age(age_at(now + 1h, now), Duration::max()), EchoFireDecision{Fire{}});
}

TEST(EchoFire, PrintedForm) {
  EXPECT_EQ(diagnostic(EchoFireDecision{Fire{}}), "Fire");
  EXPECT_EQ(diagnostic(EchoFireDecision{SkipNoSentinel{}}), "SkipNoSentinel");
  EXPECT_EQ(diagnostic(EchoFireDecision{SkipSentinelFresh{Duration{899, 500'000'000}}}),
            "SkipSentinelFresh { remaining: 14m 59.5s }");
}

class EchoFireFiles : public ::testing::Test {
 protected:
  qev::case_guards::ScratchDir scratch_;
  const fs::path sentinel_ = scratch_.path() / ".more-done";
};

TEST_F(EchoFireFiles, AbsentSentinelNeverFires) {
  for (Duration window : {Duration{}, kWindow, Duration::max()}) {
    EXPECT_EQ(fire_decision(sentinel_, window), EchoFireDecision{SkipNoSentinel{}});
    EXPECT_FALSE(should_fire(sentinel_, window));
  }
  EXPECT_EQ(sentinel_age(sentinel_), std::nullopt);
  // A path through a plain file cannot be queried either.
  ASSERT_TRUE(qev::common::file_text::write_file(scratch_.path() / "plain", ""));
  EXPECT_EQ(fire_decision(scratch_.path() / "plain" / ".more-done", Duration{}),
            EchoFireDecision{SkipNoSentinel{}});
}

TEST_F(EchoFireFiles, FreshSentinelReportsWhatIsLeftOfTheWindow) {
  ASSERT_TRUE(qev::common::file_text::write_file(sentinel_, ""));
  const EchoFireDecision decision = fire_decision(sentinel_, kWindow);
  const auto* fresh = std::get_if<SkipSentinelFresh>(&decision);
  ASSERT_NE(fresh, nullptr) << diagnostic(decision);
  EXPECT_GT(fresh->remaining, Duration::from_secs(890));
  EXPECT_LE(fresh->remaining, kWindow);
  EXPECT_TRUE(should_fire(sentinel_, Duration{}));
}

TEST_F(EchoFireFiles, DecisionNeverTouchesTheSentinel) {
  ASSERT_TRUE(qev::common::file_text::write_file(sentinel_, "content"));
  const auto created = qev::platform::file_creation_time(sentinel_);
  ASSERT_TRUE(created);
  (void)fire_decision(sentinel_, Duration{});
  (void)fire_decision(sentinel_, kWindow);
  EXPECT_EQ(qev::platform::read_file(sentinel_, 1 << 20), "content");
  EXPECT_EQ(qev::platform::file_creation_time(sentinel_), created);
}

}  // namespace
