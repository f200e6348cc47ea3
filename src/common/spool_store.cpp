// Opening a store: directory, connection, pragmas, schema and migrations.

#include <sqlite3.h>

#include <chrono>
#include <system_error>

#include "common/fatal.hpp"
#include "common/id_validate.hpp"
#include "common/spool.hpp"
#include "common/spool_sql.hpp"

namespace common::spool {

namespace fs = std::filesystem;

namespace {

// Read-write, create when absent, URI file names, no SQLite-internal mutex
// (a connection never leaves the operation, and so the thread, that made it).
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

static_assert(sql_text::CREATE_MESSAGES.size() == 355);

}  // namespace

std::expected<void, SpoolError> check_base(const fs::path& base) {
  // The system calls take C strings: a NUL would silently cut the path short
  // and the store would land in the directory named by the part before it.
  if (base.native().find(fs::path::value_type{}) != fs::path::string_type::npos) {
    return std::unexpected(SpoolError(InvalidBase{base}));
  }
  return {};
}

std::int64_t unix_seconds(platform::WallClock::time_point t) {
  const auto since_epoch = t.time_since_epoch();
  if (since_epoch < platform::WallClock::duration::zero()) {
    throw FatalError("System clock before UNIX epoch");
  }
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

std::int64_t unix_now() {
  return unix_seconds(platform::wall_now());
}

std::expected<sql::Connection, SpoolError> open_spool(std::string_view agent_id,
                                                      const fs::path& base) {
  // The identifier becomes a path component: refuse it before any file-system
  // access, so "../x" can never name a directory outside `base`.
  if (auto valid = id_validate::validate_id(agent_id); !valid) {
    return std::unexpected(SpoolError(valid.error()));
  }
  if (auto usable = check_base(base); !usable) return std::unexpected(usable.error());

  const fs::path dir = base / fs::path(agent_id);
  std::error_code ec;
  // Created only when its metadata cannot be read; an existing entry of any
  // kind is left as it is, and a plain file there makes the open fail below.
  (void)fs::status(dir, ec);
  if (ec) {
    std::error_code create_ec;
    fs::create_directories(dir, create_ec);
    if (create_ec) return std::unexpected(SpoolError(FileSystemFailure{create_ec, dir}));
  }

  // With URI names allowed, a relative path beginning "file:" would be read as
  // a URI naming some other file; an absolute path never is.
  fs::path db_path = dir / "spool.db";
  if (std::error_code abs_ec; db_path.is_relative()) {
    fs::path absolute = fs::absolute(db_path, abs_ec);
    if (!abs_ec) db_path = std::move(absolute);
  }
  auto conn = sql::Connection::open(db_path, kOpenFlags);
  if (!conn) return std::unexpected(SpoolError(conn.error()));
  // From here on, returning an error destroys `conn`, which closes it.
  if (auto r = conn->enable_extended_result_codes(); !r) return std::unexpected(r.error());
  if (auto r = conn->set_busy_timeout(sql_text::BUSY_TIMEOUT_MS); !r) {
    return std::unexpected(r.error());
  }
  // Both pragmas answer with the value now in force; that row is dropped.
  if (auto r = conn->execute_discarding_rows(sql_text::PRAGMA_JOURNAL_MODE_WAL); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = conn->execute_discarding_rows(sql_text::PRAGMA_BUSY_TIMEOUT); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = conn->execute(sql_text::CREATE_MESSAGES); !r) return std::unexpected(r.error());
  for (std::string_view migration : sql_text::MIGRATIONS) {
    (void)conn->execute(migration);
  }
  // Indexes only make queries cheaper; a store on which they cannot be made
  // (yet) still works, so their failures are ignored like the migrations'.
  for (std::string_view index : sql_text::CREATE_INDEXES) {
    (void)conn->execute(index);
  }
  return std::move(*conn);
}

std::expected<void, SpoolError> purge_expired(sql::Connection& conn) {
  const std::int64_t now = unix_now();
  if (auto r = conn.execute(sql_text::PURGE_EXPIRED, {now}); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace common::spool
