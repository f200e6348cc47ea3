#include "qev/common/internal/sql.hpp"

#include <sqlite3.h>

#include <climits>
#include <sstream>
#include <utility>

#include "qev/platform/internal/file_error.hpp"
#include "qev/platform/internal/path.hpp"
#include "qev/platform/internal/utf8.hpp"

namespace qev::common::sql {

namespace {

std::unexpected<Error> usage(Usage kind, std::string detail) {
  return std::unexpected(Error(UsageFailure{kind, std::move(detail)}));
}

// The database file name SQLite expects: UTF-8 without NUL.
std::expected<std::string, Error> path_text(const std::filesystem::path& path) {
  auto text = platform::path_to_utf8(path);
  if (!text) return usage(Usage::kPathNotText, "<unrepresentable path>");
  if (!platform::is_valid_utf8(*text) || text->find('\0') != std::string::npos)
    return usage(Usage::kPathNotText, *text);
  return std::move(*text);
}

// Whether `rest` holds only blanks, comments and empty statements, which is
// what sqlite3_prepare_v2 leaves as tail after the one statement we want.
bool only_blanks_and_comments(sqlite3* db, std::string_view rest) {
  while (!rest.empty()) {
    const std::size_t first = rest.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos) return true;
    rest.remove_prefix(first);
    if (rest.size() > INT_MAX) return false;
    sqlite3_stmt* next = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &next, &tail);
    if (next != nullptr) {
      sqlite3_finalize(next);
      return false;
    }
    // A text SQLite cannot even parse is something other than a comment.
    if (rc != SQLITE_OK || tail == nullptr || tail == rest.data()) return false;
    rest.remove_prefix(static_cast<std::size_t>(tail - rest.data()));
  }
  return true;
}

// The failure behind result code `rc` of a call on `db`. The connection's
// extended code and message belong to that call only when their primary code
// agrees with `rc`; otherwise (a failure this layer made up) `rc` stands alone.
//
// SQLite keeps the operating system's error number of the connection's last
// failure to open a file or I/O error only, and leaves it in place after
// other failures: it is read for those two codes alone.
spool::SqliteFailure failure_of(sqlite3* db, int rc) {
  const int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  const bool same = (extended & 0xff) == (rc & 0xff);
  const char* message = db != nullptr && same ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  spool::SqliteFailure failure{rc & 0xff, same ? extended : rc, message != nullptr ? message : ""};
  if (db != nullptr && same &&
      (failure.primary_code == SQLITE_CANTOPEN || failure.primary_code == SQLITE_IOERR)) {
    failure.system_error = platform::from_system_error_number(sqlite3_system_errno(db));
  }
  return failure;
}

std::unexpected<Error> failed(sqlite3* db, int rc) {
  return std::unexpected(Error(failure_of(db, rc)));
}

}  // namespace

// ---- Connection ----

std::expected<Connection, Error> Connection::open(const std::filesystem::path& path, int flags,
                                                  const char* vfs) {
  auto name = path_text(path);
  if (!name) return std::unexpected(name.error());
  sqlite3* db = nullptr;
  // Without a named layer, the one that opens every form long_path_form()
  // gives, so a store path past MAX_PATH still opens on Windows.
  const char* layer = vfs != nullptr ? vfs : platform::sqlite_vfs_for_long_paths();
  const int rc = sqlite3_open_v2(name->c_str(), &db, flags, layer);
  Connection conn(db);  // closes a half-opened handle on the failure path too
  if (rc != SQLITE_OK) {
    return failed(db, rc);
  }
  return conn;
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

std::expected<void, Error> Connection::enable_extended_result_codes() {
  const int rc = sqlite3_extended_result_codes(db_, 1);
  if (rc != SQLITE_OK) return failed(db_, rc);
  return {};
}

std::expected<void, Error> Connection::set_busy_timeout(int milliseconds) {
  const int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return failed(db_, rc);
  return {};
}

std::expected<Statement, Error> Connection::prepare(std::string_view sql) {
  if (sql.size() > INT_MAX) {
    return std::unexpected(
        Error(spool::SqliteFailure{SQLITE_TOOBIG, SQLITE_TOOBIG, "statement too long"}));
  }
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  Statement stmt(db_, raw);  // finalizes on every path below
  if (rc != SQLITE_OK) return failed(db_, rc);
  const std::size_t used =
      tail != nullptr ? static_cast<std::size_t>(tail - sql.data()) : sql.size();
  if (!only_blanks_and_comments(db_, sql.substr(used))) {
    return usage(Usage::kMultipleStatements, std::string(sql));
  }
  return stmt;
}

std::expected<void, Error> Connection::execute(std::string_view sql,
                                               std::initializer_list<Param> params) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind(params); !bound) return bound;
  return stmt->run();
}

std::expected<void, Error> Connection::execute_discarding_rows(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind({}); !bound) return bound;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

std::expected<std::int64_t, Error> Connection::query_int64(std::string_view sql,
                                                           std::initializer_list<Param> params) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind(params); !bound) return std::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return usage(Usage::kNoRow, std::string(sql));
  return stmt->column_int64(0);
}

std::expected<std::string, Error> Connection::query_text(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind({}); !bound) return std::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return usage(Usage::kNoRow, std::string(sql));
  return stmt->column_text(0);
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

std::string_view Statement::sql() const {
  const char* text = stmt_ != nullptr ? sqlite3_sql(stmt_) : nullptr;
  return text != nullptr ? std::string_view(text) : std::string_view();
}

std::expected<void, Error> Statement::bind(std::span<const Param> params) {
  const int expected = stmt_ != nullptr ? sqlite3_bind_parameter_count(stmt_) : 0;
  if (params.size() != static_cast<std::size_t>(expected)) {
    std::ostringstream detail;
    detail << params.size() << " value(s) for " << expected << " parameter(s) in " << sql();
    return usage(Usage::kParameterCount, detail.str());
  }
  if (stmt_ == nullptr) return {};
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    if (const auto* value = std::get_if<std::int64_t>(&params[i])) {
      rc = sqlite3_bind_int64(stmt_, index, *value);
    } else {
      const std::string_view text = std::get<std::string_view>(params[i]);
      // A non-null pointer even for the empty text: a null one would bind NULL.
      rc = sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(),
                               SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return failed(db_, rc);
  }
  return {};
}

std::expected<bool, Error> Statement::step() {
  if (stmt_ == nullptr) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return failed(db_, rc);
}

std::expected<void, Error> Statement::run() {
  auto row = step();
  reset();
  if (!row) return std::unexpected(row.error());
  if (*row) return usage(Usage::kRowFromEffect, std::string(sql()));
  return {};
}

// What a column read as `wanted` holds instead: "column 2 (body) holds a
// blob, read as text in <statement>".
static std::string wrong_type(sqlite3_stmt* stmt, int column, const char* wanted,
                              std::string_view sql) {
  std::string text = "column " + std::to_string(column);
  if (stmt == nullptr || column < 0 || column >= sqlite3_column_count(stmt)) {
    return text + " (none) read as " + wanted + " in " + std::string(sql);
  }
  if (const char* name = sqlite3_column_name(stmt, column); name != nullptr) {
    text += " (" + std::string(name) + ")";
  }
  const char* held = "another type";
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      held = "an integer";
      break;
    case SQLITE_FLOAT:
      held = "a real number";
      break;
    case SQLITE_TEXT:
      held = "a text";
      break;
    case SQLITE_BLOB:
      held = "a blob";
      break;
    case SQLITE_NULL:
      held = "NULL";
      break;
  }
  return text + " holds " + held + ", read as " + wanted + " in " + std::string(sql);
}

std::expected<std::int64_t, Error> Statement::column_int64(int column) const {
  if (stmt_ == nullptr || column < 0 || column >= sqlite3_column_count(stmt_) ||
      sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
    return usage(Usage::kColumnType, wrong_type(stmt_, column, "integer", sql()));
  }
  return sqlite3_column_int64(stmt_, column);
}

std::expected<std::string_view, Error> Statement::column_text_view(int column) const {
  if (stmt_ == nullptr || column < 0 || column >= sqlite3_column_count(stmt_) ||
      sqlite3_column_type(stmt_, column) != SQLITE_TEXT) {
    return usage(Usage::kColumnType, wrong_type(stmt_, column, "text", sql()));
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) {
    // Only an allocation failure gives no pointer for a TEXT value.
    if (sqlite3_errcode(db_) == SQLITE_NOMEM) return failed(db_, SQLITE_NOMEM);
    return std::string_view();
  }
  return std::string_view(text, static_cast<std::size_t>(size));
}

std::expected<std::string, Error> Statement::column_text(int column) const {
  auto view = column_text_view(column);
  if (!view) return std::unexpected(view.error());
  return std::string(*view);
}

void Statement::reset() noexcept {
  if (stmt_ != nullptr) sqlite3_reset(stmt_);
}

// ---- Transaction ----

std::expected<Transaction, Error> Transaction::begin_immediate(Connection& conn) {
  if (auto begun = conn.execute("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
  return Transaction(&conn);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() {
  rollback();
}

void Transaction::rollback() {
  // SQLite may already have rolled back on its own after some failures; a
  // ROLLBACK then would only report "no transaction is active".
  if (conn_ != nullptr && conn_->handle() != nullptr && !sqlite3_get_autocommit(conn_->handle())) {
    sqlite3_exec(conn_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  conn_ = nullptr;
}

std::expected<void, Error> Transaction::commit() {
  if (auto done = conn_->execute("COMMIT"); !done) return done;
  conn_ = nullptr;
  return {};
}

}  // namespace qev::common::sql

// ---- diagnostics ----

namespace qev::common::spool {

std::string diagnostic(const SqliteFailure& failure) {
  std::ostringstream out;
  out << "SQLite failure " << failure.primary_code << "/" << failure.extended_code << " ("
      << sqlite3_errstr(failure.primary_code) << ")";
  if (!failure.message.empty()) out << ": " << failure.message;
  if (failure.system_error) {
    out << "; ";
    if (!failure.file.empty()) out << failure.file << ": ";
    out << failure.system_error.message();
  }
  return out.str();
}

}  // namespace qev::common::spool

namespace qev::common::sql {

std::string diagnostic(const UsageFailure& failure) {
  std::string_view what;
  switch (failure.kind) {
    case Usage::kPathNotText:
      what = "database path is not valid UTF-8 or holds NUL";
      break;
    case Usage::kMultipleStatements:
      what = "statement text holds more than one statement";
      break;
    case Usage::kParameterCount:
      what = "bound parameter count differs from the statement's";
      break;
    case Usage::kRowFromEffect:
      what = "statement run for its effect returned a row";
      break;
    case Usage::kColumnType:
      what = "column holds another type than the one read";
      break;
    case Usage::kNoRow:
      what = "query gave no row";
      break;
  }
  return "SQL usage failure: " + std::string(what) + ": " + failure.detail;
}

std::string diagnostic(const Error& error) {
  struct Describe {
    std::string operator()(const spool::SqliteFailure& f) const { return spool::diagnostic(f); }
    std::string operator()(const UsageFailure& f) const { return diagnostic(f); }
  };
  return std::visit(Describe{}, error);
}

}  // namespace qev::common::sql
