// Opening a spool store, for the spool's operations and for the cases, tests
// and benchmarks that look inside a store; callers of the library use the
// operations of spool.hpp instead, which queue their writers and settle a
// failed commit.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "qev/common/internal/sql.hpp"
#include "qev/common/spool.hpp"
#include "qev/common/spool_error.hpp"
#include "qev/platform/clock.hpp"

namespace qev::common::spool {

// Opens (creating when needed) the store of `agent_id` under `base`: creates
// the store directory with its missing parents (each synced into its parent),
// opens "spool.db" (a new one with 1 KiB pages, an existing one keeps its
// own), switches to WAL with synchronous=FULL (or, where WAL
// cannot be had, a rollback journal with synchronous=EXTRA) and a 5000 ms
// busy wait (the connection keeps its log on close and
// truncates it after a commit past CHECKPOINT_FRAMES frames, see
// spool_store.cpp), creates the messages table and migrates files
// made before the delivered and deferred columns existed, then makes sure the
// indexes over pending and expiring rows exist (one look at the schema the
// connection loaded first: when all of it is there, none of these
// statements runs). Index or migration failures
// are ignored (every query works without the indexes, only slower); any other
// failure closes the connection and is returned. "spool.db", "spool.db-wal"
// and "spool.db-shm" must each be a regular file or absent: a symbolic link
// (never followed), directory, FIFO or other special file at any of them
// fails the open with SQLITE_CANTOPEN (see spool_vfs.hpp).
[[nodiscard]] std::expected<sql::Connection, SpoolError> open_spool(
    std::string_view agent_id, const std::filesystem::path& base);

// A store opened for writing: the connection, and whether a writer on it must
// sync the store directory itself before its first write so that the name of
// the store's log survives a crash. It must when the log already existed and
// was opened without the create flag (see spool_vfs.hpp), and when the
// connection had no log open by the end of the open, unless the log carries
// the mark a writer leaves after that sync (platform::name_marked_durable);
// it need not when SQLite created the log and so syncs the directory inside
// the first commit. The store keeps its log for good, so in the steady state
// the directory is synced once per log, not once per write.
struct Store {
  sql::Connection conn;
  bool sync_directory_before_write = true;
  // The store's log; a writer that synced the directory marks it so
  // (platform::mark_name_durable), and later opens then skip the sync.
  std::filesystem::path log_path;
  // Whether the store runs in WAL mode; otherwise it keeps a rollback journal
  // (see use_wal_or_journal in spool_store.cpp).
  bool wal = true;
};

// The deadline of an operation's one budget (BUSY_TIMEOUT_MS) begun now.
platform::MonotonicClock::time_point budget_from_now();

// open_spool, with what the open learnt about the store's log. Every wait of
// the open (and of the connection after it, until the caller changes it)
// ends by `deadline`.
[[nodiscard]] std::expected<Store, SpoolError> open_store(
    std::string_view agent_id, const std::filesystem::path& base,
    platform::MonotonicClock::time_point deadline = budget_from_now());

// Milliseconds left of an operation's budget until `deadline`, for SQLite's
// busy wait.
int busy_wait_left(platform::MonotonicClock::time_point deadline);

// The SpoolError of a failure of the database layer: SQLite's failure as it
// is, a misuse as its text (a column of another type than the spool writes
// marked as a value from the store, see UsageFailure::stored_value).
SpoolError spool_error(const sql::Error& error);

// Refuses a base path that cannot name a directory (one holding a NUL byte,
// or one that is not valid text and so cannot be handed to SQLite) with
// SpoolError's InvalidBase; every operation checks it before it touches the
// file system.
[[nodiscard]] std::expected<void, SpoolError> check_base(const std::filesystem::path& base);

// Refuses a sender that a drain could not hand back as the one header line
// "__REPLY_TO__:<sender>" (one holding a line feed, a carriage return or a
// NUL byte) with SpoolError's RejectedSender. An empty sender is accepted:
// its messages are handed out as their bodies alone.
[[nodiscard]] std::expected<void, SpoolError> check_sender(std::string_view sender);

// Deletes rows whose lifetime ended before the current second.
[[nodiscard]] std::expected<void, SpoolError> purge_expired(sql::Connection& conn);

}  // namespace qev::common::spool
