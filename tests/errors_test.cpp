// The library's error values as a caller meets them: a SpoolError's
// predicates tell the kinds apart without SQLite's codes, every error prints
// one way (diagnostic(), operator<< and qev::diagnostic() give the same
// line), and the earlier names of the failure kinds still name them.

#include "qev/errors.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <type_traits>

#include "qev/common/spool.hpp"
#include "qev/common/types.hpp"
#include "selfcheck/case_guards.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = qev::common::spool;
using namespace std::string_literals;

static_assert(std::is_same_v<qev::common::sql::SqliteFailure, spool::SqliteFailure>);
static_assert(std::is_same_v<qev::common::sql::UsageFailure, spool::UsageFailure>);
static_assert(std::is_same_v<qev::common::sql::Usage, spool::Usage>);
static_assert(std::is_same_v<qev::common::json_record::ReadError, qev::common::ReadError>);
static_assert(std::is_same_v<qev::common::types::ReadError, qev::common::ReadError>);

struct PredicateRow {
  const char* what;
  spool::SpoolError error;
  bool busy, rejected_id, invalid_base;
};

TEST(SpoolErrorPredicates, EachKindAnswersItsOwnPredicateAlone) {
  const PredicateRow rows[] = {
      {"busy", spool::SqliteFailure{5, 5, "database is locked"}, true, false, false},
      // An extended busy code (SQLITE_BUSY_SNAPSHOT) is busy by its primary code.
      {"busy snapshot", spool::SqliteFailure{5, 517, ""}, true, false, false},
      {"locked table", spool::SqliteFailure{6, 6, "database table is locked"}, false, false, false},
      {"cannot open", spool::SqliteFailure{14, 14, ""}, false, false, false},
      {"usage", spool::UsageFailure{spool::Usage::kNoRow, "SELECT 1"}, false, false, false},
      {"file system",
       spool::FileSystemFailure{std::make_error_code(std::errc::permission_denied), "x"}, false,
       false, false},
      {"rejected id", spool::RejectedId{"../x"}, false, true, false},
      {"invalid base", spool::InvalidBase{fs::path("a\0b"s)}, false, false, true},
  };
  for (const PredicateRow& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.error.is_busy(), row.busy);
    EXPECT_EQ(row.error.is_rejected_id(), row.rejected_id);
    EXPECT_EQ(row.error.is_invalid_base(), row.invalid_base);
    EXPECT_FALSE(row.error.outcome_unknown());
  }
}

// The refusals come from the operations themselves, before anything is made.
TEST(SpoolErrorPredicates, OperationsReportRefusalsByPredicate) {
  qev::case_guards::ScratchDir scratch;
  auto rejected = spool::pending_count("../escape", scratch.path());
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().is_rejected_id()) << rejected.error();

  fs::path invalid_base = scratch.path() / "a";
  invalid_base += "\0b"s;
  auto invalid = spool::drain_all("bob", invalid_base);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().is_invalid_base()) << invalid.error();
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

template <class Error>
void expect_one_text(const Error& error, const std::string& expected) {
  std::ostringstream streamed;
  streamed << error;
  EXPECT_EQ(streamed.str(), expected);
  EXPECT_EQ(diagnostic(error), expected);  // found by argument-dependent lookup
  EXPECT_EQ(qev::diagnostic(error), expected);
}

TEST(ErrorText, EveryErrorPrintsOneWay) {
  expect_one_text(spool::SpoolError(spool::RejectedId{"a\"b"}),
                  "invalid agent identifier \"a\\\"b\"");
  expect_one_text(qev::common::id_validate::Rejected{"a\"b"},
                  "invalid agent identifier \"a\\\"b\"");
  expect_one_text(qev::common::ReadError{"\"gen\" is missing"}, "ReadError(\"gen\" is missing)");
  expect_one_text(
      qev::common::quazo::IoError{std::make_error_code(std::errc::no_such_file_or_directory),
                                  "quazo.exe not found at x"},
      "quazo.exe not found at x (" +
          std::make_error_code(std::errc::no_such_file_or_directory).message() + ")");
  expect_one_text(qev::live::timed_pulse::InvalidBody{"TIMED-PULSE-INVALID: empty"},
                  "TIMED-PULSE-INVALID: empty");
  const spool::SpoolError busy(spool::SqliteFailure{5, 5, "database is locked"});
  expect_one_text(busy, busy.message());

  const auto code = std::make_error_code(std::errc::timed_out);
  EXPECT_EQ(
      qev::diagnostic(code),
      code.message() + " (generic " + std::to_string(static_cast<int>(std::errc::timed_out)) + ")");
}

}  // namespace
