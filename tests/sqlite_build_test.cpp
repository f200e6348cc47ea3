// The SQLite linked into the library is its own copy, built with the options
// of cmake/sqlite-amalgamation.cmake: the program holds exactly those, and
// the platform features that list adds are in effect.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Spelt as in the list, "SQLITE_DQS=0", "HAVE_ISNAN".
const std::vector<std::string_view> kListedSqliteOptions = {
#include "sqlite_options.inc"
};

// What SQLite records of its own accord whatever it is given: the compiler,
// the atomics and mutexes it found, its allocator and temporary storage, and
// its limits and defaults (those the list changes are checked as listed).
bool recorded_by_sqlite_itself(std::string_view option) {
  for (std::string_view prefix : {"COMPILER=", "ATOMIC_INTRINSICS=", "MUTEX_", "SYSTEM_MALLOC",
                                  "TEMP_STORE=", "DEFAULT_", "MAX_", "MALLOC_SOFT_LIMIT="}) {
    if (option.starts_with(prefix)) return true;
  }
  return false;
}

TEST(SqliteBuild, HeaderAndLibraryAreTheSameCopy) {
  EXPECT_STREQ(sqlite3_sourceid(), SQLITE_SOURCE_ID);
  EXPECT_EQ(sqlite3_libversion_number(), SQLITE_VERSION_NUMBER);
}

TEST(SqliteBuild, CompileOptionsAreTheListsOnes) {
  ASSERT_FALSE(kListedSqliteOptions.empty());
  for (std::string_view option : kListedSqliteOptions) {
    EXPECT_EQ(sqlite3_compileoption_used(std::string(option).c_str()), 1) << option;
  }
  // And nothing more: a system SQLite, or an option dropped from the build
  // but not from the list, shows up here.
  for (int i = 0; const char* recorded = sqlite3_compileoption_get(i); ++i) {
    const std::string_view option = recorded;
    const bool listed = std::any_of(kListedSqliteOptions.begin(), kListedSqliteOptions.end(),
                                    [&](std::string_view listed_option) {
                                      if (listed_option.starts_with("SQLITE_")) {
                                        listed_option.remove_prefix(7);
                                      }
                                      return listed_option == option;
                                    });
    EXPECT_TRUE(listed || recorded_by_sqlite_itself(option)) << option;
  }
}

// Built without microsecond sleeps (HAVE_USLEEP where configure would find
// usleep), SQLite rounds every sleep up to whole seconds and answers 1000:
// each retry of a busy store would then wait a second. The answer is the
// time asked of the system, so no clock is needed.
TEST(SqliteBuild, SleepsInMilliseconds) {
  EXPECT_EQ(sqlite3_sleep(1), 1);
}

}  // namespace
