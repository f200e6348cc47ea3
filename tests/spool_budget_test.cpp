// One budget per operation: however its waits are split between the open,
// the reads, the writers' queue and the commit, and however many tries its
// busy retries make, an operation that cannot get through gives up with
// SQLite's busy failure about when its 5000 ms are spent. Each row keeps one
// stage blocked by another connection (or writer) for longer than that; the
// bound checked is generous, far from a second full budget.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qev/common/internal/spool_lock.hpp"
#include "qev/common/internal/spool_store.hpp"
#include "qev/common/internal/sql.hpp"
#include "qev/common/spool.hpp"
#include "qev/platform/internal/env.hpp"
#include "qev/platform/internal/file_lock.hpp"
#include "qev/platform/internal/path.hpp"
#include "selfcheck/case_guards.hpp"
#include "spool_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = qev::common::spool;
namespace sql = qev::common::sql;
using namespace std::chrono_literals;
using test_support::value_or_fail;

// What another connection or writer holds: the whole store, the writers'
// queue, SQLite's write lock, or SQLite's write lock on a store kept in its
// rollback journal and, after kLateHold, the whole store. On the last, each
// try's switch to the log fails busy at once (SQLite's busy wait does not
// cover that upgrade) and the operation tries again, until a try meets the
// whole store held and waits in SQLite's busy wait: begun late, it may wait
// only for what is left of the budget, not a budget of its own.
enum class Stage { open, turn, commit, journal_switch };
constexpr auto kLateHold = 3000ms;

struct BudgetRow {
  const char* name;
  Stage blocked;
  std::function<std::expected<void, spool::SpoolError>(const std::string&, const fs::path&)> op;
};

std::expected<void, spool::SpoolError> count(const std::string& agent, const fs::path& base) {
  auto n = spool::pending_count(agent, base);
  if (!n) return std::unexpected(n.error());
  return {};
}
std::expected<void, spool::SpoolError> enqueue(const std::string& agent, const fs::path& base) {
  return spool::spool_message(agent, "p", "late", base);
}
std::expected<void, spool::SpoolError> drain(const std::string& agent, const fs::path& base) {
  auto texts = spool::drain_all(agent, base);
  if (!texts) return std::unexpected(texts.error());
  return {};
}

// Runs `row` on a store of its own with its stage blocked, and reports how
// long the operation took. Everything runs on this thread: SQLite's locks
// and the writer queue's lock are told apart per connection and per open.
void run_row(const BudgetRow& row, const fs::path& base, const std::string& agent,
             std::chrono::milliseconds& took, std::string& outcome) {
  // A pending row, for the drain to have something to write.
  {
    auto conn = value_or_fail(spool::open_spool(agent, base));
    value_or_fail(conn.execute(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'b', 0, 0)"));
  }
  if (row.blocked == Stage::journal_switch) {
    auto conn =
        value_or_fail(sql::Connection::open(base / agent / "spool.db", SQLITE_OPEN_READWRITE));
    if (value_or_fail(conn.query_text("PRAGMA journal_mode=DELETE")) != "delete") {
      throw std::runtime_error("cannot take the store out of WAL mode");
    }
  }
  auto peer =
      value_or_fail(sql::Connection::open(base / agent / "spool.db", SQLITE_OPEN_READWRITE));
  std::optional<qev::platform::FileLock> queue;
  std::jthread late_hold;  // joined before `peer` closes
  switch (row.blocked) {
    case Stage::open:
      // An exclusive hold of the whole database: no other connection reads.
      value_or_fail(peer.execute_discarding_rows("PRAGMA locking_mode=EXCLUSIVE"));
      value_or_fail(peer.execute("BEGIN EXCLUSIVE"));
      value_or_fail(peer.execute("UPDATE messages SET body = body"));
      break;
    case Stage::turn: {
      auto lock = qev::platform::FileLock::acquire(base / agent / spool::WRITER_LOCK_FILE,
                                                   qev::platform::monotonic_now());
      if (!lock) throw std::runtime_error("cannot take the writer queue's lock");
      queue.emplace(std::move(*lock));
    } break;
    case Stage::commit:
      value_or_fail(peer.execute("BEGIN IMMEDIATE"));
      break;
    case Stage::journal_switch:
      // In exclusive locking mode the commit keeps the store held.
      value_or_fail(peer.execute_discarding_rows("PRAGMA locking_mode=EXCLUSIVE"));
      value_or_fail(peer.execute_discarding_rows("PRAGMA busy_timeout=2000"));
      value_or_fail(peer.execute("BEGIN IMMEDIATE"));
      late_hold = std::jthread([&peer] {
        std::this_thread::sleep_for(kLateHold);
        if (!peer.execute("UPDATE messages SET body = body") || !peer.execute("COMMIT")) {
          ADD_FAILURE() << "the peer could not take the whole store";
        }
      });
      break;
  }
  const auto start = std::chrono::steady_clock::now();
  auto r = row.op(agent, base);
  took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
  outcome = r ? "succeeded" : (r.error().is_busy() ? "busy" : spool::diagnostic(r.error()));
}

TEST(SpoolBudget, EveryStageGivesUpWithinTheOneBudget) {
  // The enqueues' marker goes under the suite home.
  std::lock_guard<std::mutex> env_lock(qev::case_guards::ENV_LOCK);
  qev::case_guards::EnvSnapshot env(qev::case_guards::HOME_VARS);
  qev::case_guards::ScratchDir scratch;
  ASSERT_TRUE(qev::platform::set_env("QEV_HOME",
                                     qev::platform::path_to_utf8(scratch.path() / "home").value()));
  const std::vector<BudgetRow> rows = {
      {"pending_count, store held exclusively", Stage::open, &count},
      {"spool_message, store held exclusively", Stage::open, &enqueue},
      {"drain_all, store held exclusively", Stage::open, &drain},
      {"spool_message, writer queue held", Stage::turn, &enqueue},
      {"drain_all, writer queue held", Stage::turn, &drain},
      {"spool_message, write lock held", Stage::commit, &enqueue},
      {"drain_all, write lock held", Stage::commit, &drain},
      {"pending_count, rollback journal, write lock then store held", Stage::journal_switch,
       &count},
      {"spool_message, rollback journal, write lock then store held", Stage::journal_switch,
       &enqueue},
  };
  // The rows run side by side, each on its own store, so the test takes one
  // budget rather than one per row.
  std::vector<std::chrono::milliseconds> took(rows.size());
  std::vector<std::string> outcome(rows.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        run_row(rows[i], scratch.path(), "agent-" + std::to_string(i), took[i], outcome[i]);
      } catch (const std::exception& e) {
        outcome[i] = std::string("set-up failed: ") + e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(outcome[i], "busy") << rows[i].name;
    EXPECT_GE(took[i], 4000ms) << rows[i].name << ": gave up before the budget was spent";
    EXPECT_LT(took[i], 7500ms) << rows[i].name << ": waited past its one budget";
  }
}

}  // namespace
