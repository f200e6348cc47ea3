// The statements the spool runs, word for word. Stores written by other
// versions of this code are opened by these same statements, so their texts
// (whitespace included) are part of the on-disk contract and change only with
// a migration.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qev::common::spool::sql_text {

inline constexpr std::string_view PRAGMA_JOURNAL_MODE_WAL = "PRAGMA journal_mode='WAL'";
// What that pragma answers when the store is in WAL mode.
inline constexpr std::string_view JOURNAL_MODE_WAL = "wal";

// Where WAL cannot be had (SQLite needs shared memory for its index, and a
// file system or layer may offer none), the store keeps a rollback journal,
// deleted at each commit, and the journal's deletion must be synced into the
// directory or a power cut could bring it back and undo the commit.
inline constexpr std::string_view PRAGMA_JOURNAL_MODE_DELETE = "PRAGMA journal_mode='DELETE'";
inline constexpr std::string_view JOURNAL_MODE_DELETE = "delete";

// The page size of a store this code creates; an existing store keeps its
// own (SQLite fixes it when the file is first written). Every first open of
// a store replays and checksums its whole log, so smaller pages make that
// log, and that work, smaller: an enqueue's two or three changed pages are
// logged whole.
inline constexpr std::string_view PRAGMA_PAGE_SIZE_FOR_NEW_STORE = "PRAGMA page_size=1024";

// Every operation's one budget for all its waits.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// Log length (frames, one page each: 1 KiB in the stores this code creates,
// 4 KiB in older ones) past which a commit checkpoints and truncates the log.
// An enqueue adds two or three frames, so this is one checkpoint per 50 to
// 75 enqueues: a log sync and a database sync, then the restarted log's
// header sync and SQLite's directory sync at the next commit, under 0.08
// syncs per enqueue. Every first open of an idle store replays the log, so
// a longer log would trade CPU for syncs, and a shorter one syncs for CPU:
// counted in bytes rather than frames, the threshold that keeps new stores
// at this length would checkpoint a 4 KiB store every 39 frames, 1.3 syncs
// per enqueue. The log stays near 160 KiB (600 KiB in a 4 KiB store), well
// below 4 MiB even when a checkpoint has to wait for a reader and is done a
// few commits late.
inline constexpr int CHECKPOINT_FRAMES = 150;

inline constexpr std::string_view CREATE_MESSAGES =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// Files made before a column existed gain it; on newer files these fail
// ("duplicate column name") and the failure is ignored.
inline constexpr std::array<std::string_view, 2> MIGRATIONS = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
};

// Keep every query's cost proportional to the rows it can return rather than
// to the store's history of delivered rows:
//  - messages_pending holds only pending rows, in id order. The counts, the
//    peek and the three drain selects all say "delivered = 0", which lets
//    SQLite use this partial index, and ORDER BY id needs no sort. Deferred
//    rows stay in it: they are pending too and the hook path drains them.
//  - messages_expiry holds only rows with a lifetime, keyed by the exact
//    expression the purge compares, so a purge reads only rows that expire.
//    Enqueued rows have no lifetime and never enter it.
// Both are created after the migrations because they name migrated columns.
inline constexpr std::array<std::string_view, 2> CREATE_INDEXES = {
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages(id) WHERE delivered = 0",
    "CREATE INDEX IF NOT EXISTS messages_expiry ON messages(created_at + ttl_seconds) "
    "WHERE ttl_seconds > 0",
};

// The columns the migrations add, and the indexes, by name: when the
// messages table has both columns and its index list names both indexes, an
// open runs none of the statements above; they would all change nothing.
inline constexpr std::array<const char*, 2> MIGRATED_COLUMNS = {"delivered", "deferred"};
inline constexpr std::string_view LIST_INDEXES = "PRAGMA index_list('messages')";
inline constexpr std::array<std::string_view, 2> INDEX_NAMES = {"messages_pending",
                                                                "messages_expiry"};

inline constexpr std::string_view INSERT_MESSAGE =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
inline constexpr std::string_view INSERT_MESSAGE_DEFERRED =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 1)";

inline constexpr std::string_view PURGE_EXPIRED =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";

// Whether the purge would delete anything, asked before a peek's purge so a
// peek that has nothing to purge stays a pure read.
inline constexpr std::string_view ANY_EXPIRED =
    "SELECT EXISTS (SELECT 1 FROM messages WHERE ttl_seconds > 0 AND "
    "created_at + ttl_seconds < ?1)";

inline constexpr std::string_view COUNT_PENDING =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
inline constexpr std::string_view COUNT_PENDING_NON_DEFERRED =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

inline constexpr std::string_view SELECT_PEEK =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
inline constexpr std::string_view SELECT_DRAIN_ALL =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
inline constexpr std::string_view SELECT_DRAIN_NON_DEFERRED =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
inline constexpr std::string_view SELECT_DRAIN_ONE =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1";

// The header field a write that must change nothing writes back as it is
// (see settle_failed_commit in spool.cpp).
inline constexpr std::string_view READ_USER_VERSION = "PRAGMA user_version";
inline constexpr std::string_view WRITE_USER_VERSION_PREFIX = "PRAGMA user_version = ";

inline constexpr std::string_view MARK_DELIVERED =
    "UPDATE messages SET delivered = 1 WHERE id = ?1";

}  // namespace qev::common::spool::sql_text
