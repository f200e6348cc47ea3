// What a failure of the store's database layer carries: the failure SQLite
// reported, codes and message kept as SQLite gave them, or a misuse the layer
// caught before SQLite could act on it. Spool operations return these inside
// their SpoolError (spool_error.hpp).
#pragma once

#include <string>
#include <variant>

namespace qev::common::sql {

// A failure reported by SQLite. `message` is SQLite's text for it, empty when
// SQLite gave none.
struct SqliteFailure {
  int primary_code = 0;   // e.g. SQLITE_CANTOPEN
  int extended_code = 0;  // e.g. SQLITE_CANTOPEN_ISDIR; equals primary_code when there is none
  std::string message;
};

// Ways of misusing this layer. They are caught here rather than left to
// SQLite, which would otherwise run the first of two statements silently,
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

using Error = std::variant<SqliteFailure, UsageFailure>;

// Human-readable forms, e.g. "SQLite failure 14/14 (unable to open database
// file): unable to open database file" or "SQL usage failure: statement text holds more than
// one statement: ...".
std::string diagnostic(const SqliteFailure& failure);
std::string diagnostic(const UsageFailure& failure);
std::string diagnostic(const Error& error);

}  // namespace qev::common::sql
