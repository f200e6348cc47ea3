// The spool operations: enqueue, count, peek, drain and mark.

#include "qev/common/spool.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "qev/common/id_validate.hpp"
#include "qev/common/internal/spool_lock.hpp"
#include "qev/common/internal/spool_sql.hpp"
#include "qev/common/internal/spool_store.hpp"
#include "qev/common/internal/spool_vfs.hpp"
#include "qev/common/zibery.hpp"
#include "qev/platform/clock.hpp"
#include "qev/platform/internal/dir_sync.hpp"
#include "qev/platform/internal/path.hpp"

namespace qev::common::spool {

namespace fs = std::filesystem;

namespace {

// Runs `op` again while it fails with SQLite's busy failure, until the
// operation's budget of BUSY_TIMEOUT_MS is spent. `op` gets the deadline: the
// writer queue and SQLite's busy wait share that one budget, so a writer never
// waits longer than the budget in all, however its wait is split.
//
// The busy handler covers locks that other connections hold while they work,
// but not the moment when the last other connection is closing the store: an
// older peer that checkpoints on close then holds an exclusive lock while it
// copies the log back, and a connection opening the store in that moment is
// told "database is locked" at once, without its busy handler being asked.
// Every operation here either commits once or changes nothing (a purge that
// already committed is harmless to repeat), so running it again is safe.
template <class Op>
auto retry_while_busy(Op op) -> decltype(op(platform::MonotonicClock::time_point{})) {
  using std::chrono::milliseconds;
  const auto deadline = budget_from_now();
  milliseconds pause(1);
  for (;;) {
    auto result = op(deadline);
    if (result || !result.error().is_busy() || platform::monotonic_now() + pause >= deadline) {
      return result;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds(50));
  }
}

// Waits for this writer's turn on the store of `agent_id`, then gives the
// connection's busy wait only what is left of the budget.
//
// First it syncs the store directory when SQLite will not and no writer has
// before (the open says so, see Store), and marks the log as done: here
// rather than inside the commit, no other writer waits for it. Its failure is
// ignored, as SQLite ignores a failed directory sync, and leaves the log
// unmarked.
std::expected<WriterTurn, SpoolError> writer_turn(Store& store, std::string_view agent_id,
                                                  const fs::path& base,
                                                  platform::MonotonicClock::time_point deadline) {
  const fs::path store_dir = base / platform::path_from_utf8(agent_id).value();
  if (store.sync_directory_before_write && platform::sync_directory(store_dir)) {
    platform::mark_name_durable(store.log_path);
  }
  auto turn = WriterTurn::wait(store_dir, deadline);
  if (!turn) return std::unexpected(turn.error());
  if (auto r = store.conn.set_busy_timeout(busy_wait_left(deadline)); !r) {
    return std::unexpected(spool_error(r.error()));
  }
  return turn;
}

// A commit that failed with an I/O error or a full disk: SQLite rolled the
// transaction back in memory, but when it was the log's sync that failed, the
// frames it had appended, its commit frame included, are still in the log
// file, checksums intact. The next connection to open the store on its own
// rebuilds the log's index from that file and would take them as committed:
// an enqueue reported as failed would be queued after all (and queued twice
// when the caller tries again), a drain reported as failed would have marked
// rows it never handed out.
//
// That can only be when a write of the transaction reached the disk's layer
// (the store's file layer counts them, spool_vfs.hpp); a failure before that
// (a read, a lock, the first write refused for want of space) left nothing
// and is a plain failure, safe to retry.
//
// Otherwise the next commit writes its frames from the same place and so
// cuts them off: the first of them is overwritten, and the ones after it no
// longer continue the log's running checksum. So, still holding the writer's
// turn, this commits a write that changes nothing (the header's user version
// written back as it is). When that fails too, the outcome stays unknown and
// the error says so.
bool is_io_failure(const SpoolError& error) {
  const auto* failure = error.as<SqliteFailure>();
  return failure != nullptr &&
         (failure->primary_code == SQLITE_IOERR || failure->primary_code == SQLITE_FULL);
}

SpoolError settle_failed_commit(sql::Connection& conn, std::uint64_t began, SpoolError error) {
  if (!is_io_failure(error) || !wrote_since(conn.handle(), began)) return error;
  auto version = conn.query_int64(sql_text::READ_USER_VERSION);
  if (version) {
    const std::string write =
        std::string(sql_text::WRITE_USER_VERSION_PREFIX) + std::to_string(*version);
    if (conn.execute(write)) return error;
  }
  return SpoolError(error.detail(), true);
}

// The failure of reading a column of the row `id`: one of a type the spool
// never writes names the row, so that it can be found and set right.
sql::Error in_row(std::int64_t id, sql::Error error) {
  if (auto* usage = std::get_if<sql::UsageFailure>(&error);
      usage != nullptr && usage->kind == sql::Usage::kColumnType) {
    usage->detail = "row " + std::to_string(id) + ": " + usage->detail;
  }
  return error;
}

// A row a drain hands out: its id, to mark it, and its delivery text.
struct DrainRow {
  std::int64_t id = 0;
  std::string text;
};

std::expected<void, SpoolError> enqueue_once(std::string_view agent_id, std::string_view from_id,
                                             std::string_view body, const fs::path& base,
                                             std::string_view insert, const fs::path& marker,
                                             platform::MonotonicClock::time_point deadline) {
  auto store = open_store(agent_id, base, deadline);
  if (!store) return std::unexpected(store.error());
  sql::Connection& conn = store->conn;
  const std::int64_t now = unix_now();
  auto stmt = conn.prepare(insert);
  if (!stmt) return std::unexpected(spool_error(stmt.error()));
  if (auto r = stmt->bind({from_id, body, now, std::int64_t{0}}); !r) {
    return std::unexpected(spool_error(r.error()));
  }
  // The insert commits on its own; the turn covers just its step.
  auto turn = writer_turn(*store, agent_id, base, deadline);
  if (!turn) return std::unexpected(turn.error());
  const std::uint64_t began = write_clock();
  if (auto r = stmt->run(); !r) {
    return std::unexpected(settle_failed_commit(conn, began, spool_error(r.error())));
  }
  turn->release();
  // The row is stored: from here on nothing may fail the call.
  zibery::write_marker(marker);
  return {};
}

// Counts only read, so they take no turn in the writer queue.
std::expected<std::int64_t, SpoolError> count_once(std::string_view agent_id, const fs::path& base,
                                                   std::string_view query,
                                                   platform::MonotonicClock::time_point deadline) {
  auto store = open_store(agent_id, base, deadline);
  if (!store) return std::unexpected(store.error());
  const std::int64_t now = unix_now();
  auto n = store->conn.query_int64(query, {now});
  if (!n) return std::unexpected(spool_error(n.error()));
  return *n;
}

// Steps `stmt` (bound, at its first row) to its end and turns every row into
// a value with `read_row`, which gives the value or the error of a column
// read.
template <typename Row, typename ReadRow>
std::expected<std::vector<Row>, sql::Error> collect_rows(sql::Statement& stmt, ReadRow read_row) {
  std::vector<Row> rows;
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return rows;
    auto row = read_row(stmt);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
}

// Runs `select` (no parameters) through collect_rows.
template <typename Row, typename ReadRow>
std::expected<std::vector<Row>, sql::Error> collect_rows(sql::Connection& conn,
                                                         std::string_view select,
                                                         ReadRow read_row) {
  auto stmt = conn.prepare(select);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind({}); !r) return std::unexpected(r.error());
  return collect_rows<Row>(*stmt, read_row);
}

// Reads every row of a drain's select (id, from_id, body) before anything
// changes, building each delivery text straight from the column values.
std::expected<std::vector<DrainRow>, sql::Error> read_pending(sql::Statement& select) {
  return collect_rows<DrainRow>(select,
                                [](sql::Statement& stmt) -> std::expected<DrainRow, sql::Error> {
                                  auto id = stmt.column_int64(0);
                                  if (!id) return std::unexpected(id.error());
                                  // Both views stay valid until the next step: each column is read
                                  // once, as the type it holds, so SQLite converts (and
                                  // reallocates) nothing.
                                  auto from_id = stmt.column_text_view(1);
                                  if (!from_id)
                                    return std::unexpected(in_row(*id, from_id.error()));
                                  auto body = stmt.column_text_view(2);
                                  if (!body) return std::unexpected(in_row(*id, body.error()));
                                  return DrainRow{*id, delivery_text(*from_id, *body)};
                                });
}

// Hands out the rows of `select` and marks them delivered as one unit.
//
// The purge, the read and the markings all run inside one "BEGIN IMMEDIATE"
// transaction. Holding the write lock from the start means no other drain can
// read the same pending rows until this one has committed its markings, so a
// row is handed out exactly once; and any failure rolls everything back, so a
// failed drain marks nothing. The purge goes inside too: it is a write that
// needs the same lock anyway, and one commit costs one log sync instead of two.
std::expected<std::vector<std::string>, SpoolError> drain_once(
    std::string_view agent_id, const fs::path& base, std::string_view select,
    platform::MonotonicClock::time_point deadline) {
  auto store = open_store(agent_id, base, deadline);
  if (!store) return std::unexpected(store.error());
  sql::Connection& conn = store->conn;
  auto pending = conn.prepare(select);
  if (!pending) return std::unexpected(spool_error(pending.error()));
  if (auto r = pending->bind({}); !r) return std::unexpected(spool_error(r.error()));
  // A drainer that polls mostly finds nothing. When nothing is pending and
  // nothing has expired, the drain would write nothing, so it answers from
  // two reads (the first step of its own select, then a look for expired
  // rows), without queueing behind the writers or taking SQLite's write
  // lock. The answer is the one a drain at the moment of the read would give.
  auto first = pending->step();
  if (!first) return std::unexpected(spool_error(first.error()));
  // Ends the read, so that the transaction below reads afresh.
  pending->reset();
  if (!*first) {
    auto expired = conn.query_int64(sql_text::ANY_EXPIRED, {unix_now()});
    if (!expired) return std::unexpected(spool_error(expired.error()));
    if (*expired == 0) return std::vector<std::string>{};
  }
  // Declared before the transaction so that, on a failure, the rollback
  // happens while the turn is still held.
  auto turn = writer_turn(*store, agent_id, base, deadline);
  if (!turn) return std::unexpected(turn.error());
  const std::uint64_t began = write_clock();
  auto tx = sql::Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(spool_error(tx.error()));
  if (auto r = purge_expired(conn); !r) return std::unexpected(r.error());
  auto rows = read_pending(*pending);
  if (!rows) return std::unexpected(spool_error(rows.error()));

  if (!rows->empty()) {
    auto mark = conn.prepare(sql_text::MARK_DELIVERED);
    if (!mark) return std::unexpected(spool_error(mark.error()));
    for (const DrainRow& row : *rows) {
      if (auto r = mark->bind({row.id}); !r) return std::unexpected(spool_error(r.error()));
      if (auto r = mark->run(); !r) return std::unexpected(spool_error(r.error()));
    }
  }
  if (auto r = tx->commit(); !r) {
    tx->rollback();
    return std::unexpected(settle_failed_commit(conn, began, spool_error(r.error())));
  }
  turn->release();
  std::vector<std::string> texts;
  texts.reserve(rows->size());
  for (DrainRow& row : *rows) texts.push_back(std::move(row.text));
  return texts;
}

// A peek is a read, except for the purge in front of it. A DELETE takes
// SQLite's write lock even when it matches nothing, so the purge runs (as a
// writer, in the queue) only when some row has in fact expired; otherwise the
// peek waits for no writer at all.
std::expected<std::vector<QueuedMessage>, SpoolError> peek_once(
    std::string_view agent_id, const fs::path& base,
    platform::MonotonicClock::time_point deadline) {
  auto store = open_store(agent_id, base, deadline);
  if (!store) return std::unexpected(store.error());
  sql::Connection& conn = store->conn;
  auto expired = conn.query_int64(sql_text::ANY_EXPIRED, {unix_now()});
  if (!expired) return std::unexpected(spool_error(expired.error()));
  if (*expired != 0) {
    auto turn = writer_turn(*store, agent_id, base, deadline);
    if (!turn) return std::unexpected(turn.error());
    const std::uint64_t began = write_clock();
    if (auto r = purge_expired(conn); !r) {
      return std::unexpected(settle_failed_commit(conn, began, r.error()));
    }
    // A checkpoint after the commit gives the busy wait back in full (see
    // spool_store.cpp); the read below gets what is left.
    if (auto r = conn.set_busy_timeout(busy_wait_left(deadline)); !r) {
      return std::unexpected(spool_error(r.error()));
    }
  }
  auto messages = collect_rows<QueuedMessage>(
      conn, sql_text::SELECT_PEEK,
      [](sql::Statement& stmt) -> std::expected<QueuedMessage, sql::Error> {
        auto id = stmt.column_int64(0);
        if (!id) return std::unexpected(id.error());
        auto from_id = stmt.column_text(1);
        if (!from_id) return std::unexpected(in_row(*id, from_id.error()));
        auto body = stmt.column_text(2);
        if (!body) return std::unexpected(in_row(*id, body.error()));
        auto created_at = stmt.column_int64(3);
        if (!created_at) return std::unexpected(in_row(*id, created_at.error()));
        return QueuedMessage{*id, std::move(*from_id), std::move(*body), *created_at};
      });
  if (!messages) return std::unexpected(spool_error(messages.error()));
  return std::move(*messages);
}

std::expected<void, SpoolError> mark_once(std::string_view agent_id,
                                          const std::vector<std::int64_t>& ids,
                                          const fs::path& base,
                                          platform::MonotonicClock::time_point deadline) {
  auto store = open_store(agent_id, base, deadline);
  if (!store) return std::unexpected(store.error());
  sql::Connection& conn = store->conn;
  auto turn = writer_turn(*store, agent_id, base, deadline);
  if (!turn) return std::unexpected(turn.error());
  const std::uint64_t began = write_clock();
  auto tx = sql::Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(spool_error(tx.error()));
  auto mark = conn.prepare(sql_text::MARK_DELIVERED);
  if (!mark) return std::unexpected(spool_error(mark.error()));
  for (std::int64_t id : ids) {
    if (auto r = mark->bind({id}); !r) return std::unexpected(spool_error(r.error()));
    if (auto r = mark->run(); !r) return std::unexpected(spool_error(r.error()));
  }
  if (auto r = tx->commit(); !r) {
    tx->rollback();
    return std::unexpected(settle_failed_commit(conn, began, spool_error(r.error())));
  }
  return {};
}

}  // namespace

std::string delivery_text(std::string_view from_id, std::string_view body) {
  if (from_id.empty()) return std::string(body);
  constexpr std::string_view kReplyTo = "__REPLY_TO__:";
  std::string text;
  text.reserve(kReplyTo.size() + from_id.size() + 1 + body.size());
  text.append(kReplyTo).append(from_id).append(1, '\n').append(body);
  return text;
}

namespace {

// Everything that can fail an enqueue happens before its row is stored: the
// identifier and the base are checked, and the marker's path is resolved
// (with the suite home's fatal failures), so that a caller told of a failure
// knows that nothing was queued and may try again.
std::expected<void, SpoolError> enqueue(std::string_view agent_id, std::string_view from_id,
                                        std::string_view body, const fs::path& base,
                                        std::string_view insert) {
  if (auto valid = id_validate::validate_id(agent_id); !valid) {
    return std::unexpected(SpoolError(valid.error()));
  }
  if (auto sender = check_sender(from_id); !sender) return std::unexpected(sender.error());
  if (auto usable = check_base(base); !usable) return std::unexpected(usable.error());
  const fs::path marker = zibery::has_messages_marker(agent_id);
  return retry_while_busy([&](auto deadline) {
    return enqueue_once(agent_id, from_id, body, base, insert, marker, deadline);
  });
}

}  // namespace

std::expected<void, SpoolError> spool_message(std::string_view agent_id, std::string_view from_id,
                                              std::string_view body, const fs::path& base) {
  return enqueue(agent_id, from_id, body, base, sql_text::INSERT_MESSAGE);
}

std::expected<void, SpoolError> spool_message_deferred(std::string_view agent_id,
                                                       std::string_view from_id,
                                                       std::string_view body,
                                                       const fs::path& base) {
  return enqueue(agent_id, from_id, body, base, sql_text::INSERT_MESSAGE_DEFERRED);
}

std::expected<std::int64_t, SpoolError> pending_count(std::string_view agent_id,
                                                      const fs::path& base) {
  return retry_while_busy(
      [&](auto deadline) { return count_once(agent_id, base, sql_text::COUNT_PENDING, deadline); });
}

std::expected<std::int64_t, SpoolError> pending_count_non_deferred(std::string_view agent_id,
                                                                   const fs::path& base) {
  return retry_while_busy([&](auto deadline) {
    return count_once(agent_id, base, sql_text::COUNT_PENDING_NON_DEFERRED, deadline);
  });
}

std::expected<std::vector<QueuedMessage>, SpoolError> peek_all(std::string_view agent_id,
                                                               const fs::path& base) {
  return retry_while_busy([&](auto deadline) { return peek_once(agent_id, base, deadline); });
}

std::expected<std::vector<std::string>, SpoolError> drain_all(std::string_view agent_id,
                                                              const fs::path& base) {
  return retry_while_busy([&](auto deadline) {
    return drain_once(agent_id, base, sql_text::SELECT_DRAIN_ALL, deadline);
  });
}

std::expected<std::vector<std::string>, SpoolError> drain_non_deferred(std::string_view agent_id,
                                                                       const fs::path& base) {
  return retry_while_busy([&](auto deadline) {
    return drain_once(agent_id, base, sql_text::SELECT_DRAIN_NON_DEFERRED, deadline);
  });
}

std::expected<std::optional<std::string>, SpoolError> drain_one(std::string_view agent_id,
                                                                const fs::path& base) {
  auto texts = retry_while_busy([&](auto deadline) {
    return drain_once(agent_id, base, sql_text::SELECT_DRAIN_ONE, deadline);
  });
  if (!texts) return std::unexpected(texts.error());
  if (texts->empty()) return std::nullopt;
  return std::move(texts->front());
}

std::expected<void, SpoolError> mark_delivered(std::string_view agent_id,
                                               const std::vector<std::int64_t>& ids,
                                               const fs::path& base) {
  if (auto valid = id_validate::validate_id(agent_id); !valid) {
    return std::unexpected(SpoolError(valid.error()));
  }
  if (auto usable = check_base(base); !usable) return std::unexpected(usable.error());
  // Nothing to mark: do not even create the store.
  if (ids.empty()) return {};
  return retry_while_busy([&](auto deadline) { return mark_once(agent_id, ids, base, deadline); });
}

}  // namespace qev::common::spool
