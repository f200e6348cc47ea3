// Opening a store: directory, connection, pragmas, schema and migrations.

#include "qev/common/internal/spool_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "qev/common/fatal.hpp"
#include "qev/common/id_validate.hpp"
#include "qev/common/internal/spool_sql.hpp"
#include "qev/common/internal/spool_vfs.hpp"
#include "qev/platform/internal/deadline.hpp"
#include "qev/platform/internal/dir_sync.hpp"
#include "qev/platform/internal/directory_entry.hpp"
#include "qev/platform/internal/path.hpp"
#include "qev/platform/internal/utf8.hpp"

namespace qev::common::spool {

namespace fs = std::filesystem;

namespace {

// Read-write, create when absent, URI file names, no SQLite-internal mutex
// (a connection never leaves the operation, and so the thread, that made it),
// and no symbolic link anywhere in the path: SQLite resolves the database
// path before it opens it, so a link planted at "spool.db" would otherwise
// be followed, and the log and index created beside its target, wherever
// that is. Links above the store directory are resolved beforehand (see
// open_spool); SQLite's Windows layer ignores the flag.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
static_assert(kOpenFlags == 0x01008046);

static_assert(sql_text::CREATE_MESSAGES.size() == 355);

// Called by SQLite after every commit with the number of frames now in the
// log. Past the threshold the committing connection copies the log into the
// database and truncates it to zero bytes, so the log stays short (and the
// replay that every first open of an idle store does stays cheap) while the
// checkpoint's two syncs are spread over many commits.
//
// The checkpoint does not wait for anyone: the busy wait is off while it runs.
// A reader still on an older snapshot (or a peer's checkpoint in progress)
// makes it copy what it can and leave the truncation to the next commit past
// the threshold, instead of keeping this writer, and every writer queued
// behind it, waiting for the reader. The statements that follow a commit in
// this code only read, so the wait is restored to the plain budget.
//
// Whatever the checkpoint did, the answer is SQLITE_OK: the transaction is
// already committed, and anything else would make the COMMIT (and so the
// operation) report a failure for work that was done.
int checkpoint_when_long(void* /*unused*/, sqlite3* db, const char* schema, int frames) {
  if (frames >= sql_text::CHECKPOINT_FRAMES) {
    sqlite3_busy_timeout(db, 0);
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(db, sql_text::BUSY_TIMEOUT_MS);
  }
  return SQLITE_OK;
}

// Each operation is short and most run on a store nobody else has open, so
// SQLite's checkpoint on close would make nearly every close a checkpoint:
// two more syncs, and the log deleted, which makes the next writer create it
// again (a header sync and a directory sync). The close leaves the log alone
// instead, and checkpoint_when_long keeps it bounded. Peers that still
// checkpoint on close share the store safely: either way SQLite's locks decide
// who copies what.
std::expected<void, sql::Error> keep_log_on_close(sql::Connection& conn) {
  sqlite3* db = conn.handle();
  int applied = 0;
  const int rc = sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &applied);
  if (rc != SQLITE_OK) {
    return std::unexpected(sql::Error(SqliteFailure{rc, rc, sqlite3_errstr(rc)}));
  }
  // Replaces SQLite's auto-checkpoint, which would otherwise let the log grow
  // to 1000 pages before a passive checkpoint that never shrinks the file.
  sqlite3_wal_hook(db, &checkpoint_when_long, nullptr);
  return {};
}

// Whether the store holds the messages table with its migrated columns and
// both indexes. Read from the schema the connection has already loaded: the
// column check parses no SQL at all, the index list one short pragma.
bool schema_is_current(sql::Connection& conn) {
  for (const char* column : sql_text::MIGRATED_COLUMNS) {
    if (sqlite3_table_column_metadata(conn.handle(), "main", "messages", column, nullptr, nullptr,
                                      nullptr, nullptr, nullptr) != SQLITE_OK) {
      return false;
    }
  }
  auto list = conn.prepare(sql_text::LIST_INDEXES);
  if (!list || !list->bind({})) return false;
  std::size_t found = 0;
  for (;;) {
    auto more = list->step();
    if (!more) return false;
    if (!*more) break;
    auto name = list->column_text_view(1);
    if (!name) return false;
    found += static_cast<std::size_t>(
        std::count(sql_text::INDEX_NAMES.begin(), sql_text::INDEX_NAMES.end(), *name));
  }
  return found == sql_text::INDEX_NAMES.size();
}

// Creates the table, migrates it and makes its indexes, unless the store holds
// all of that already, as every store but a new or an old one does: then none
// of these five statements runs, each of which SQLite would have to parse and
// check against the schema only to do nothing.
std::expected<void, sql::Error> ensure_schema(sql::Connection& conn) {
  if (schema_is_current(conn)) return {};
  if (auto r = conn.execute(sql_text::CREATE_MESSAGES); !r) return r;
  for (std::string_view migration : sql_text::MIGRATIONS) {
    (void)conn.execute(migration);
  }
  // Indexes only make queries cheaper; a store on which they cannot be made
  // (yet) still works, so their failures are ignored like the migrations'.
  for (std::string_view index : sql_text::CREATE_INDEXES) {
    (void)conn.execute(index);
  }
  return {};
}

// Puts the store in WAL mode, or, where SQLite cannot give that, in rollback
// journal mode; true for WAL. The answer of the pragma is the mode now in
// force: a layer without shared memory (which the log's index needs) leaves a
// new store in its rollback journal, and such a store is kept working,
// durably, in that mode. The durability level each mode needs is the one the
// library's SQLite is built with (cmake/sqlite-amalgamation.cmake): FULL, the
// log synced at every commit, on a store in WAL mode, and EXTRA, which adds
// the directory sync of the journal's deletion, on one in rollback mode.
// SQLite picks it when it reads the store's first page, before any write.
std::expected<bool, sql::Error> use_wal_or_journal(sql::Connection& conn) {
  auto mode = conn.query_text(sql_text::PRAGMA_JOURNAL_MODE_WAL);
  if (!mode) return std::unexpected(mode.error());
  if (*mode == sql_text::JOURNAL_MODE_WAL) return true;
  // Some other mode may have been asked for by a peer's connection (they
  // last only as long as it); the store's own is the deleted journal.
  if (*mode != sql_text::JOURNAL_MODE_DELETE) {
    auto again = conn.query_text(sql_text::PRAGMA_JOURNAL_MODE_DELETE);
    if (!again) return std::unexpected(again.error());
    if (*again != sql_text::JOURNAL_MODE_DELETE) {
      return std::unexpected(sql::Error(SqliteFailure{
          SQLITE_CANTOPEN, SQLITE_CANTOPEN,
          "the store can be put neither in WAL nor in rollback journal mode (it answers " + *again +
              ")"}));
    }
  }
  return false;
}

// Whether the connection's database file has any bytes, asked of the open
// file itself; false when that cannot be told. A new store's first
// transaction may still be only in its log, with the file empty: the page
// size pragma is then run and, the store not being empty, does nothing.
bool database_file_holds_data(sqlite3* db) {
  sqlite3_file* file = nullptr;
  sqlite3_int64 size = 0;
  return sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK &&
         file != nullptr && file->pMethods != nullptr &&
         file->pMethods->xFileSize(file, &size) == SQLITE_OK && size > 0;
}

}  // namespace

SpoolError spool_error(const sql::Error& error) {
  if (const auto* failure = std::get_if<SqliteFailure>(&error)) {
    // A failed open: the store's file layer may know its cause better than
    // the system's error number SQLite kept (see take_open_failure).
    if (failure->primary_code == SQLITE_CANTOPEN) {
      if (auto noted = take_open_failure()) {
        SqliteFailure explained = *failure;
        explained.system_error = noted->cause;
        explained.file = std::move(noted->file);
        return SpoolError(std::move(explained));
      }
    }
    return SpoolError(*failure);
  }
  const auto& usage = std::get<sql::UsageFailure>(error);
  return SpoolError(UsageFailure{sql::diagnostic(usage), usage.kind == sql::Usage::kColumnType});
}

std::expected<void, SpoolError> check_base(const fs::path& base) {
  // The system calls take C strings: a NUL would silently cut the path short
  // and the store would land in the directory named by the part before it.
  // SQLite takes the store's name as UTF-8: a base that has none could only
  // fail after its directories were made.
  if (base.native().find(fs::path::value_type{}) != fs::path::string_type::npos) {
    return std::unexpected(SpoolError(InvalidBase{base}));
  }
  auto text = platform::path_to_utf8(base);
  if (!text || !platform::is_valid_utf8(*text)) {
    return std::unexpected(SpoolError(InvalidBase{base}));
  }
  return {};
}

std::expected<void, SpoolError> check_sender(std::string_view sender) {
  if (sender.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return std::unexpected(SpoolError(RejectedSender{std::string(sender)}));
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

std::expected<Store, SpoolError> open_store(std::string_view agent_id, const fs::path& base,
                                            platform::MonotonicClock::time_point deadline) {
  // The identifier becomes a path component: refuse it before any file-system
  // access, so "../x" can never name a directory outside `base`.
  if (auto valid = id_validate::validate_id(agent_id); !valid) {
    return std::unexpected(SpoolError(valid.error()));
  }
  if (auto usable = check_base(base); !usable) return std::unexpected(usable.error());

  const fs::path dir = base / platform::path_from_utf8(agent_id).value();
  // The store may sit below a link (a home directory reached through one),
  // which the open flags refuse. The path is made absolute (a relative one
  // from the working directory) and taken as it is, and resolved only when
  // SQLite refuses it for a link: resolving asks the system about every
  // component, and SQLite looks at each of them again anyway. Only a link at
  // the store's own files is then refused. When the directory cannot be
  // resolved the path is used as it is, and SQLite reports the link.
  //
  // The directory is created only when its metadata cannot be read; an
  // existing entry of any kind is left as it is, and a plain file there makes
  // the open fail below. Every level created is synced into its parent
  // before anything is written into it, so a store acknowledged once does
  // not vanish with its directory.
  std::error_code ec;
  (void)fs::status(dir, ec);
  if (ec) {
    if (auto created = platform::create_directories(dir); !created) {
      return std::unexpected(SpoolError(FileSystemFailure{created.error(), dir}));
    }
  }
  std::error_code absolute_ec;
  fs::path full_dir = dir.is_absolute() ? dir : fs::absolute(dir, absolute_ec);
  if (absolute_ec) full_dir = dir;

  // With URI names allowed, a relative path beginning "file:" would be read as
  // a URI naming some other file; an absolute path never is. The long form
  // also lets Windows open a store whose path exceeds MAX_PATH.
  fs::path db_path = platform::long_path_form(full_dir / "spool.db");
  auto conn = sql::Connection::open(db_path, kOpenFlags, store_vfs());
  if (!conn) {
    const auto* failure = std::get_if<SqliteFailure>(&conn.error());
    if (failure != nullptr && failure->extended_code == SQLITE_CANTOPEN_SYMLINK) {
      const fs::path real = fs::canonical(dir, ec);
      if (!ec && real != full_dir) {
        db_path = platform::long_path_form(real / "spool.db");
        conn = sql::Connection::open(db_path, kOpenFlags, store_vfs());
      }
    }
  }
  if (!conn) return std::unexpected(spool_error(conn.error()));
  // From here on, returning an error destroys `conn`, which closes it.
  if (auto r = conn->enable_extended_result_codes(); !r)
    return std::unexpected(spool_error(r.error()));
  if (auto r = conn->set_busy_timeout(busy_wait_left(deadline)); !r) {
    return std::unexpected(spool_error(r.error()));
  }
  if (auto r = keep_log_on_close(*conn); !r) return std::unexpected(spool_error(r.error()));
  // Takes effect only on a store with nothing written yet, so it is not
  // even parsed for a database file that holds something.
  if (!database_file_holds_data(conn->handle())) {
    if (auto r = conn->execute_discarding_rows(sql_text::PRAGMA_PAGE_SIZE_FOR_NEW_STORE); !r) {
      return std::unexpected(spool_error(r.error()));
    }
  }
  auto wal = use_wal_or_journal(*conn);
  if (!wal) return std::unexpected(spool_error(wal.error()));
  // The busy handler set above is SQLite's busy_timeout itself (the pragma
  // only calls it); the wait is now cut to what the operation has left.
  if (auto r = conn->set_busy_timeout(busy_wait_left(deadline)); !r) {
    return std::unexpected(spool_error(r.error()));
  }
  if (auto r = ensure_schema(*conn); !r) return std::unexpected(spool_error(r.error()));
  // The statements above read the store, which opened its log; SQLite keeps
  // it open until the connection closes, so the answer stays true.
  fs::path log_path = db_path;
  log_path += "-wal";
  const bool sync_directory =
      log_needs_directory_sync(conn->handle()) && !platform::name_marked_durable(log_path);
  return Store{std::move(*conn), sync_directory, std::move(log_path), *wal};
}

platform::MonotonicClock::time_point budget_from_now() {
  return platform::monotonic_now() + std::chrono::milliseconds(sql_text::BUSY_TIMEOUT_MS);
}

int busy_wait_left(platform::MonotonicClock::time_point deadline) {
  return static_cast<int>(platform::milliseconds_left(deadline, sql_text::BUSY_TIMEOUT_MS));
}

std::expected<sql::Connection, SpoolError> open_spool(std::string_view agent_id,
                                                      const fs::path& base) {
  auto store = open_store(agent_id, base, budget_from_now());
  if (!store) return std::unexpected(store.error());
  return std::move(store->conn);
}

std::expected<void, SpoolError> purge_expired(sql::Connection& conn) {
  const std::int64_t now = unix_now();
  if (auto r = conn.execute(sql_text::PURGE_EXPIRED, {now}); !r)
    return std::unexpected(spool_error(r.error()));
  return {};
}

}  // namespace qev::common::spool
