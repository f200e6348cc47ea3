// The two kinds of spool failure that come from the store's database layer:
// a failure SQLite reported, codes and message kept as SQLite gave them, or a
// misuse the layer caught before SQLite could act on it. Spool operations
// return them inside their SpoolError (spool_error.hpp), whose predicates
// (is_busy() and the others) answer what a caller decides on without these
// codes.
//
// Example:
//   const qev::common::spool::SqliteFailure failure{5, 5, "database is locked"};
//   const std::string text = qev::common::spool::diagnostic(failure);
//
// The kinds live in qev::common::spool beside SpoolError; the names in
// qev::common::sql are the same types under their earlier names.
#pragma once

#include <string>
#include <variant>

namespace qev::common::spool {

// A failure reported by SQLite. `message` is SQLite's text for it, empty when
// SQLite gave none.
struct SqliteFailure {
  int primary_code = 0;   // SQLite's primary result code, e.g. 14 (cannot open)
  int extended_code = 0;  // its extended code; equals primary_code when there is none
  std::string message;
};

// Ways of misusing the database layer. They are caught there rather than left
// to SQLite, which would otherwise run the first of two statements silently,
// leave a parameter NULL, or convert a column to whatever type was asked.
enum class Usage {
  kPathNotText,         // a database path that is not valid UTF-8 or holds NUL
  kMultipleStatements,  // a statement text with more than one statement in it
  kParameterCount,      // bound values differ in number from the statement's parameters
  kRowFromEffect,       // a statement run for its effect produced a row
  kColumnType,          // a column read as integer or text holds another type
  kNoRow,               // a query expected to give a row gave none
};

// `detail` names what was misused: the path, the statement text, the column.
struct UsageFailure {
  Usage kind = Usage::kNoRow;
  std::string detail;
};

// Human-readable forms, e.g. "SQLite failure 14/14 (unable to open database
// file): unable to open database file" or "SQL usage failure: statement text
// holds more than one statement: ...".
std::string diagnostic(const SqliteFailure& failure);
std::string diagnostic(const UsageFailure& failure);
std::string diagnostic(const std::variant<SqliteFailure, UsageFailure>& error);

}  // namespace qev::common::spool

namespace qev::common::sql {

using spool::SqliteFailure;
using spool::Usage;
using spool::UsageFailure;
using Error = std::variant<SqliteFailure, UsageFailure>;
using spool::diagnostic;

}  // namespace qev::common::sql
