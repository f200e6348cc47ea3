// A failure SQLite reported for a spool store, its codes and message kept as
// SQLite gave them. Spool operations return it inside their SpoolError
// (spool_error.hpp), whose predicates (is_busy(), is_corrupt() and the
// others) answer what a caller decides on without these codes.
//
// Example:
//   const qev::common::spool::SqliteFailure failure{5, 5, "database is locked"};
//   const std::string text = qev::common::spool::diagnostic(failure);
//   // text == "SQLite failure 5/5 (database is locked): database is locked"
#pragma once

#include <string>
#include <system_error>

namespace qev::common::spool {

// A failure reported by SQLite. `message` is SQLite's text for it, empty when
// SQLite gave none.
struct SqliteFailure {
  int primary_code = 0;   // SQLite's primary result code, e.g. 14 (cannot open)
  int extended_code = 0;  // its extended code; equals primary_code when there is none
  std::string message;
  // For a file that could not be opened (14) or an I/O error (10): what the
  // operating system answered, in its portable form where there is one (e.g.
  // std::errc::no_space_on_device), or why the store's own file layer
  // refused the file; empty when neither is known. `file` names that file
  // when the store's file layer knows it, else it is empty.
  std::error_code system_error = {};
  std::string file = {};
};

// "SQLite failure <primary>/<extended> (<SQLite's text for the primary
// code>): <message>", the last part left out when there is no message, e.g.
// "SQLite failure 14/14 (unable to open database file): unable to open
// database file"; then, when known, a semicolon, the file with a colon, and
// the text of the system error.
std::string diagnostic(const SqliteFailure& failure);

}  // namespace qev::common::spool
