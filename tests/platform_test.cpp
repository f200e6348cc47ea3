#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "case_guards.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/utf8.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(PlatformUtf8, Table) {
  struct Row {
    std::string text;
    bool valid;
  };
  const Row rows[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},       // U+20AC
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong '/'
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // stray continuation
      {"\xFF", false},
  };
  for (const Row& row : rows) EXPECT_EQ(platform::is_valid_utf8(row.text), row.valid) << row.text;
}

TEST(PlatformEnv, SetGetRemove) {
  std::lock_guard lock(case_guards::ENV_LOCK);
  case_guards::EnvSnapshot env(std::array<std::string_view, 1>{"QEV_PLATFORM_TEST"});
  ASSERT_TRUE(platform::set_env("QEV_PLATFORM_TEST", "value with spaces"));
  EXPECT_EQ(platform::get_env("QEV_PLATFORM_TEST"), "value with spaces");
  ASSERT_TRUE(platform::set_env("QEV_PLATFORM_TEST", ""));
  EXPECT_EQ(platform::get_env("QEV_PLATFORM_TEST"), "") << "empty differs from absent";
  ASSERT_TRUE(platform::remove_env("QEV_PLATFORM_TEST"));
  EXPECT_EQ(platform::get_env("QEV_PLATFORM_TEST"), std::nullopt);
  EXPECT_TRUE(platform::remove_env("QEV_PLATFORM_TEST")) << "removing an absent variable is fine";
}

TEST(PlatformEnv, RejectsBadNamesAndValues) {
  for (const std::string& name : {""s, "A=B"s, "A\0B"s})
    EXPECT_FALSE(platform::set_env(name, "x")) << name;
  EXPECT_FALSE(platform::set_env("QEV_PLATFORM_TEST", "a\0b"s));
  EXPECT_FALSE(platform::remove_env("A=B"));
  EXPECT_EQ(platform::get_env("A=B"), std::nullopt);
}

// Readers and writers from many threads at once; the lock keeps the C
// library's environment consistent (sanitizer builds run this too).
TEST(PlatformEnv, ParallelReadersAndWriters) {
  std::lock_guard lock(case_guards::ENV_LOCK);
  case_guards::EnvSnapshot env(std::array<std::string_view, 1>{"QEV_PLATFORM_RACE"});
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        std::string name = "QEV_PLATFORM_RACE_" + std::to_string(t);
        ASSERT_TRUE(platform::set_env(name, std::to_string(i)));
        ASSERT_TRUE(platform::set_env("QEV_PLATFORM_RACE", std::to_string(i)));
        EXPECT_EQ(platform::get_env(name), std::to_string(i));
        (void)platform::get_env("QEV_PLATFORM_RACE");
        (void)platform::temp_directory();
        (void)platform::local_time(std::time_t{0});
        ASSERT_TRUE(platform::remove_env(name));
      }
    });
  }
}

TEST(PlatformClock, CreationTimeOfNewFileIsNow) {
  case_guards::ScratchDir scratch;
  const fs::path file = scratch.path() / "f";
  const auto before = platform::wall_now() - std::chrono::seconds(2);
  std::ofstream(file) << "x";
  auto created = platform::file_creation_time(file);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_GE(*created, before);
  EXPECT_LE(*created, platform::wall_now() + std::chrono::seconds(2));
  EXPECT_FALSE(platform::file_creation_time(scratch.path() / "missing"));
}

TEST(PlatformClock, ProcessIdIsStable) {
  EXPECT_EQ(platform::process_id(), platform::process_id());
}

}  // namespace
