// The per-agent message spool: one SQLite store, base/<agent>/spool.db with
// its log spool.db-wal and index spool.db-shm beside it, holding the messages
// queued for that agent. The newest messages may live in the log alone, so
// the store's files are moved or copied only together (see spool_error.hpp
// for a damaged store).
//
// Every operation opens its own connection to the store, does its work and
// closes the connection before returning; nothing is cached between calls, so
// operations may run at once from any number of threads and processes.
// Writes take their turn in a queue kept by the kernel (an advisory lock on
// the sidecar file base/<agent>/spool.lock), so under contention each waits
// about as long as the writers ahead of it take, never more than the 5000 ms
// budget in all. Counts do not queue, nor do peeks, except a peek that finds
// rows whose lifetime has run out: it deletes them first, as a writer, in the
// queue (and gives up with the busy failure like any writer whose budget
// runs out there).
// Rows are marked delivered on hand-out, never deleted for it; only rows whose
// lifetime has run out are deleted.
//
// A write whose commit fails with an I/O error or a full disk is rolled back,
// and the operation makes sure nothing of it stays in the store's log (a
// failed log sync leaves the commit's frames in the file, where the next open
// would find them; a write that changes nothing is committed over them). When
// that fails as well, as it does while the disk keeps failing, the operation
// reports its failure with SpoolError::outcome_unknown() set: the write may
// still take effect when the store is next opened. An enqueue so reported
// must not simply be repeated, or the message may be queued twice; a drain so
// reported handed nothing out, but its rows may end up marked delivered.
// Every other failure changed nothing.
//
// An agent identifier becomes a path component here, so every operation
// refuses an identifier that common::id_validate rejects, and a base path
// that cannot name a directory (see InvalidBase), before it touches the file
// system. A sender becomes the header line of its messages' delivery texts,
// so an enqueue refuses, just as early, a sender holding a line feed, a
// carriage return or a NUL byte (SpoolError::is_rejected_sender()), which
// could add header lines of its own; any other sender, the empty one
// included, is stored as it is. The callers in this repository (the
// self-check's cases, the tests, benchmarks and examples) pass short agent
// names such as "alice" or "peer", and the empty sender for a message that
// has no one to answer.
//
// Throws: common::FatalError from an enqueue when the suite home cannot be
// determined or created (see zibery.hpp), and "System clock before UNIX
// epoch" from any operation whose clock reads before 1970; every other
// failure is a SpoolError value.
// Environment: QEV_HOME, LOCALAPPDATA and USERPROFILE (the enqueue's marker,
// through zibery.hpp); QEV_SPOOL_WAIT=sqlite switches the writer queue off
// (writers then rely on SQLite's busy wait alone).
// Process-wide state: on POSIX, a writer waiting its turn is woken at its
// deadline by the real-time signal SIGRTMAX-1, whose do-nothing handler the
// first writer that has to wait installs (no SA_RESTART); a writer that finds
// the queue free takes its turn without it. A program that handles that
// signal itself keeps its handler, and its writers then skip the queue
// whenever it is taken, ordered by SQLite's busy wait alone; with the queue
// free nothing changes. SQLite's own global state is initialised on first
// use.
//
// Example:
//   namespace spool = qev::common::spool;
//   if (auto queued = spool::spool_message("bob", "alice", "hello", base); !queued)
//     std::cerr << queued.error() << '\n';
//   auto texts = spool::drain_all("bob", base);  // {"__REPLY_TO__:alice\nhello"}
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/common/spool_error.hpp"
#include "qev/platform/clock.hpp"

namespace qev::common::spool {

// The row record of peek_all.
struct QueuedMessage {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
};

// Queues `body` from `from_id` for `agent_id`, then writes the agent's
// pending-messages marker. The _deferred form stores the row as deferred.
// `from_id` may be empty (the message is then handed out as its body alone)
// and must not hold a line feed, a carriage return or a NUL byte.
[[nodiscard]] std::expected<void, SpoolError> spool_message(std::string_view agent_id,
                                                            std::string_view from_id,
                                                            std::string_view body,
                                                            const std::filesystem::path& base);
[[nodiscard]] std::expected<void, SpoolError> spool_message_deferred(
    std::string_view agent_id, std::string_view from_id, std::string_view body,
    const std::filesystem::path& base);

// Live pending rows; the _non_deferred form leaves deferred rows out.
[[nodiscard]] std::expected<std::int64_t, SpoolError> pending_count(
    std::string_view agent_id, const std::filesystem::path& base);
[[nodiscard]] std::expected<std::int64_t, SpoolError> pending_count_non_deferred(
    std::string_view agent_id, const std::filesystem::path& base);

// All pending rows in arrival order, deferred ones included; marks nothing.
[[nodiscard]] std::expected<std::vector<QueuedMessage>, SpoolError> peek_all(
    std::string_view agent_id, const std::filesystem::path& base);

// Hands out pending rows as delivery texts in arrival order and marks them
// delivered, all in one transaction: a row is handed out exactly once, and a
// drain that fails marks nothing.
[[nodiscard]] std::expected<std::vector<std::string>, SpoolError> drain_all(
    std::string_view agent_id, const std::filesystem::path& base);
[[nodiscard]] std::expected<std::vector<std::string>, SpoolError> drain_non_deferred(
    std::string_view agent_id, const std::filesystem::path& base);
[[nodiscard]] std::expected<std::optional<std::string>, SpoolError> drain_one(
    std::string_view agent_id, const std::filesystem::path& base);

// Marks the listed rows delivered, all or none. An empty list does nothing and
// does not even open the store.
[[nodiscard]] std::expected<void, SpoolError> mark_delivered(std::string_view agent_id,
                                                             const std::vector<std::int64_t>& ids,
                                                             const std::filesystem::path& base);

// Whole seconds from 1970-01-01T00:00:00Z to `t`, the fraction dropped. A
// moment before 1970 raises common::FatalError("System clock before UNIX
// epoch"). unix_now() reads the wall clock afresh on every call.
std::int64_t unix_seconds(platform::WallClock::time_point t);
std::int64_t unix_now();

// The text a drain hands out for a row: "__REPLY_TO__:<from>\n<body>", or the
// body alone when there is no sender. The enqueues refuse a sender that
// would not stay on the header line; a row stored otherwise (by an older
// version, or by other software) is handed out as it is.
std::string delivery_text(std::string_view from_id, std::string_view body);

}  // namespace qev::common::spool
