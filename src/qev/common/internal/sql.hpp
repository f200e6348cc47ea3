// A thin RAII layer over the SQLite C API: connections, prepared statements
// with positional parameters, and a scoped write transaction.
//
// Every fallible call returns its failure as a value: either the failure
// SQLite reported (primary code, extended code, message) or a usage failure
// of this layer (a statement text holding two statements, a wrong number of
// parameters, a column of the wrong type, ...). Nothing here throws except
// std::bad_alloc.
//
// A Statement or Transaction must not outlive the Connection it came from.
// None of these objects may be used from two threads at once; a Connection
// opened with SQLITE_OPEN_NOMUTEX relies on that.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "qev/common/sql_failure.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qev::common::sql {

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

// The failure of a call of this layer: SQLite's, or a misuse caught here.
using Error = std::variant<spool::SqliteFailure, UsageFailure>;

// "SQL usage failure: <what>: <detail>", e.g. "SQL usage failure: statement
// text holds more than one statement: ..."; the Error form gives SQLite's
// failures as spool::diagnostic() does.
std::string diagnostic(const UsageFailure& failure);
std::string diagnostic(const Error& error);

// A positional parameter value. Texts are copied by SQLite when bound, so the
// viewed characters need only live for the call that binds them.
using Param = std::variant<std::int64_t, std::string_view>;

class Statement;

class Connection {
 public:
  // Opens the database file at `path` with sqlite3_open_v2, `flags` and the
  // registered VFS named `vfs` (null: platform::sqlite_vfs_for_long_paths(),
  // which on POSIX is SQLite's default). A handle SQLite
  // allocated for a failed open is closed before returning.
  [[nodiscard]] static std::expected<Connection, Error> open(const std::filesystem::path& path,
                                                             int flags, const char* vfs = nullptr);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes with sqlite3_close_v2, which rolls back an open transaction.
  ~Connection();

  [[nodiscard]] std::expected<void, Error> enable_extended_result_codes();
  [[nodiscard]] std::expected<void, Error> set_busy_timeout(int milliseconds);

  // Prepares exactly one statement (comments and blanks around it allowed).
  [[nodiscard]] std::expected<Statement, Error> prepare(std::string_view sql);

  // Runs one statement that must produce no row.
  [[nodiscard]] std::expected<void, Error> execute(std::string_view sql,
                                                   std::initializer_list<Param> params = {});

  // Runs one statement and discards whatever rows it produces (for pragmas
  // that report the value they set).
  [[nodiscard]] std::expected<void, Error> execute_discarding_rows(std::string_view sql);

  // Runs one query and reads column 0 of its first row as an integer; a query
  // that gives no row is a usage failure.
  [[nodiscard]] std::expected<std::int64_t, Error> query_int64(
      std::string_view sql, std::initializer_list<Param> params = {});

  // Runs one query without parameters and reads column 0 of its first row as
  // a text (for pragmas that answer with the value now in force).
  [[nodiscard]] std::expected<std::string, Error> query_text(std::string_view sql);

  // The raw handle, for what this layer does not cover. Stays owned here.
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}

  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Resets the statement and binds `params` to ?1, ?2, ... in order. Their
  // number must equal the statement's parameter count.
  [[nodiscard]] std::expected<void, Error> bind(std::span<const Param> params);
  [[nodiscard]] std::expected<void, Error> bind(std::initializer_list<Param> params) {
    return bind(std::span<const Param>(params.begin(), params.size()));
  }

  // Advances to the next row: true when a row is ready to read, false when
  // the statement has finished.
  [[nodiscard]] std::expected<bool, Error> step();

  // Steps once and requires the statement to finish without a row, then
  // resets it so it can be bound and run again.
  [[nodiscard]] std::expected<void, Error> run();

  // Columns of the current row, counted from 0. The stored value must have
  // the type asked for: no conversion is made.
  [[nodiscard]] std::expected<std::int64_t, Error> column_int64(int column) const;
  [[nodiscard]] std::expected<std::string, Error> column_text(int column) const;
  // The text of a column without copying it; valid until the next step,
  // reset or column read of the statement.
  [[nodiscard]] std::expected<std::string_view, Error> column_text_view(int column) const;

  // Back to before the first step; bindings stay.
  void reset() noexcept;

  std::string_view sql() const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  sqlite3* db_ = nullptr;
  // Null for a text holding only blanks and comments: it runs as "no rows".
  sqlite3_stmt* stmt_ = nullptr;
};

// A write transaction opened with "BEGIN IMMEDIATE", so the write lock is
// taken at the start and the reads inside see no other writer's changes.
// Rolled back when it goes out of scope without a successful commit().
class Transaction {
 public:
  [[nodiscard]] static std::expected<Transaction, Error> begin_immediate(Connection& conn);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Rolls back unless committed; errors of the rollback are ignored (closing
  // the connection discards the transaction in any case).
  ~Transaction();

  // Runs "COMMIT". When it fails the transaction stays open and is rolled
  // back by the destructor.
  [[nodiscard]] std::expected<void, Error> commit();

  // Rolls back now, unless committed or already rolled back; the destructor
  // then does nothing. Errors of the rollback are ignored, as there.
  void rollback();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}

  Connection* conn_ = nullptr;  // null once committed or moved from
};

}  // namespace qev::common::sql
