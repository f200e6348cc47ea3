// The library's error values as a caller meets them: a SpoolError's
// predicates tell the kinds apart without SQLite's codes, and every error
// prints one way (diagnostic(), operator<< and qev::diagnostic() give the
// same line).

#include "qev/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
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

// A caller makes a SpoolError only on purpose: no kind turns into one unasked.
static_assert(!std::is_convertible_v<spool::SqliteFailure, spool::SpoolError>);
static_assert(!std::is_convertible_v<spool::SpoolError::Detail, spool::SpoolError>);

// Which predicates an error answers with true.
enum Predicate : unsigned {
  kBusy = 1u << 0,
  kRejectedId = 1u << 1,
  kRejectedSender = 1u << 2,
  kInvalidBase = 1u << 3,
  kUnwritableBase = 1u << 4,
  kDiskFull = 1u << 5,
  kCorrupt = 1u << 6,
  kOutOfHandles = 1u << 7,
};

unsigned predicates_of(const spool::SpoolError& error) {
  return (error.is_busy() ? kBusy : 0u) | (error.is_rejected_id() ? kRejectedId : 0u) |
         (error.is_rejected_sender() ? kRejectedSender : 0u) |
         (error.is_invalid_base() ? kInvalidBase : 0u) |
         (error.is_unwritable_base() ? kUnwritableBase : 0u) |
         (error.is_disk_full() ? kDiskFull : 0u) | (error.is_corrupt() ? kCorrupt : 0u) |
         (error.is_out_of_handles() ? kOutOfHandles : 0u);
}

struct PredicateRow {
  const char* what;
  spool::SpoolError::Detail detail;
  unsigned predicates;
};

TEST(SpoolErrorPredicates, EachKindAnswersItsOwnPredicateAlone) {
  const auto fs_failure = [](std::errc code) {
    return spool::FileSystemFailure{std::make_error_code(code), "x"};
  };
  const PredicateRow rows[] = {
      {"busy", spool::SqliteFailure{5, 5, "database is locked"}, kBusy},
      // An extended busy code (SQLITE_BUSY_SNAPSHOT) is busy by its primary code.
      {"busy snapshot", spool::SqliteFailure{5, 517, ""}, kBusy},
      {"locked table", spool::SqliteFailure{6, 6, "database table is locked"}, 0},
      {"cannot open", spool::SqliteFailure{14, 14, ""}, kUnwritableBase},
      {"read-only store", spool::SqliteFailure{8, 8, ""}, kUnwritableBase},
      {"no permission", spool::SqliteFailure{3, 3, ""}, kUnwritableBase},
      {"disk full", spool::SqliteFailure{13, 13, ""}, kDiskFull},
      {"not a database", spool::SqliteFailure{26, 26, ""}, kCorrupt},
      {"damaged", spool::SqliteFailure{11, 11, ""}, kCorrupt},
      {"I/O error", spool::SqliteFailure{10, 10, ""}, 0},
      {"a defect", spool::UsageFailure{"SQL usage failure: query gave no row: SELECT 1"}, 0},
      {"a stored value of another type",
       spool::UsageFailure{"SQL usage failure: column holds another type than the one read", true},
       kCorrupt},
      {"no permission for the directory", fs_failure(std::errc::permission_denied),
       kUnwritableBase},
      {"a plain file on the way", fs_failure(std::errc::not_a_directory), kUnwritableBase},
      {"a read-only file system", fs_failure(std::errc::read_only_file_system), kUnwritableBase},
      {"no room for the directory", fs_failure(std::errc::no_space_on_device), kDiskFull},
      {"I/O error creating the directory", fs_failure(std::errc::io_error), 0},
      // The system's answer behind a file that could not be opened or an I/O
      // error names the cause SQLite's code does not.
      {"cannot open: no space",
       spool::SqliteFailure{14, 14, "", std::make_error_code(std::errc::no_space_on_device)},
       kDiskFull},
      {"I/O error: no space",
       spool::SqliteFailure{10, 778, "", std::make_error_code(std::errc::no_space_on_device)},
       kDiskFull},
#ifdef EDQUOT
      {"I/O error: quota used up",
       spool::SqliteFailure{10, 778, "", std::error_code(EDQUOT, std::generic_category())},
       kDiskFull},
#endif
      {"cannot open: no handle",
       spool::SqliteFailure{14, 14, "", std::make_error_code(std::errc::too_many_files_open)},
       kOutOfHandles},
      {"cannot open: no handle in the system",
       spool::SqliteFailure{14, 14, "",
                            std::make_error_code(std::errc::too_many_files_open_in_system)},
       kOutOfHandles},
      {"cannot open: no permission",
       spool::SqliteFailure{14, 14, "", std::make_error_code(std::errc::permission_denied)},
       kUnwritableBase},
      {"cannot open: a folder at a store's name",
       spool::SqliteFailure{14, 526, "", std::make_error_code(std::errc::is_a_directory),
                            "spool.db-journal"},
       kUnwritableBase},
      {"no handle for the directory", fs_failure(std::errc::too_many_files_open), kOutOfHandles},
      {"rejected id", qev::common::id_validate::Rejected{"../x"}, kRejectedId},
      {"rejected sender", spool::RejectedSender{"x\n__REPLY_TO__:eve"}, kRejectedSender},
      {"invalid base", spool::InvalidBase{fs::path("a\0b"s)}, kInvalidBase},
  };
  for (const PredicateRow& row : rows) {
    SCOPED_TRACE(row.what);
    const spool::SpoolError error(row.detail);
    EXPECT_EQ(predicates_of(error), row.predicates);
    EXPECT_FALSE(error.outcome_unknown());
    // The outcome is a fact of its own: it changes none of the predicates.
    const spool::SpoolError unknown(row.detail, true);
    EXPECT_TRUE(unknown.outcome_unknown());
    EXPECT_EQ(predicates_of(unknown), row.predicates);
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
  expect_one_text(spool::SpoolError(qev::common::id_validate::Rejected{"a\"b"}),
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
