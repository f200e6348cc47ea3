// The SQLite linked into the library is its own copy, built with the options
// of cmake/sqlite-amalgamation.cmake: the program holds exactly the options
// written below, and the platform features that file adds are in effect.
// The list is written out here, not taken from the build's own list, so that
// an option dropped from the build (or one added) fails this test.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

// As SQLite records them (sqlite3_compileoption_get), without "SQLITE_".
const std::vector<std::string_view> kListedSqliteOptions = {
    "THREADSAFE=1",
    "DEFAULT_MEMSTATUS=0",
    "DQS=0",
    "OMIT_DEPRECATED",
    "OMIT_PROGRESS_CALLBACK",
    "OMIT_SHARED_CACHE",
    "OMIT_LOAD_EXTENSION",
    "USE_ALLOCA",
    "LIKE_DOESNT_MATCH_BLOBS",
    "ENABLE_COLUMN_METADATA",
    "SECURE_DELETE",
    "MAX_SCHEMA_RETRY=25",
    "DEFAULT_SYNCHRONOUS=3",
    "DEFAULT_WAL_SYNCHRONOUS=2",
    "HAVE_ISNAN",
};

// What SQLite records of its own accord whatever it is given: the compiler,
// the atomics and mutexes it found, its allocator and temporary storage,
// overflow pages read past the page cache (on unless turned off), and
// its limits and defaults (those the list changes are checked as listed).
bool recorded_by_sqlite_itself(std::string_view option) {
  for (std::string_view prefix :
       {"COMPILER=", "ATOMIC_INTRINSICS=", "MUTEX_", "SYSTEM_MALLOC",
        "TEMP_STORE=", "DIRECT_OVERFLOW_READ", "DEFAULT_", "MAX_", "MALLOC_SOFT_LIMIT="}) {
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
    const bool listed = std::find(kListedSqliteOptions.begin(), kListedSqliteOptions.end(),
                                  option) != kListedSqliteOptions.end();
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
