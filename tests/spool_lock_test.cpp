// The writer queue of the spool and the log it keeps short: the kernel lock
// itself, writers waiting for it while readers do not, the switch back to
// SQLite's own waiting, the truncating checkpoint, and holders that die or
// hang in the middle of a transaction (the last are separate processes).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "qev/common/internal/spool_lock.hpp"
#include "qev/common/internal/spool_sql.hpp"
#include "qev/common/internal/spool_store.hpp"
#include "qev/common/internal/sql.hpp"
#include "qev/common/spool.hpp"
#include "qev/platform/clock.hpp"
#include "qev/platform/internal/env.hpp"
#include "qev/platform/internal/file_lock.hpp"
#include "qev/platform/internal/path.hpp"
#include "selfcheck/case_guards.hpp"
#include "selfcheck/platform/process.hpp"
#include "spool_test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using test_support::integrity;
using test_support::read_file;
using test_support::value_or_fail;

namespace fs = std::filesystem;
namespace spool = qev::common::spool;
namespace sql = qev::common::sql;
using namespace std::chrono_literals;
using qev::platform::FileLock;

constexpr const char* kAgent = "agent";

qev::platform::MonotonicClock::time_point in(std::chrono::milliseconds ms) {
  return qev::platform::monotonic_now() + ms;
}

// ---------------------------------------------------------------------------
// The lock.

TEST(FileLock, AnotherDescriptorWaitsUntilItsDeadlineEvenInTheSameThread) {
  qev::case_guards::ScratchDir scratch;
  const fs::path file = scratch.path() / "lock";
  auto held = FileLock::acquire(file, in(0ms));
  ASSERT_TRUE(held) << held.error().code.message();
  ASSERT_TRUE(held->held());

  // Same thread, other thread: the lock belongs to the descriptor, so both
  // are refused while it is held.
  auto same_thread = FileLock::acquire(file, in(100ms));
  ASSERT_FALSE(same_thread);
  EXPECT_TRUE(same_thread.error().timed_out);
  std::expected<FileLock, qev::platform::FileLockError> other_thread =
      std::unexpected(qev::platform::FileLockError{});
  std::thread([&] { other_thread = FileLock::acquire(file, in(100ms)); }).join();
  ASSERT_FALSE(other_thread);
  EXPECT_TRUE(other_thread.error().timed_out);

  // Moving keeps the one lock; releasing twice is harmless.
  FileLock moved = std::move(*held);
  EXPECT_TRUE(moved.held());
  moved.release();
  moved.release();
  EXPECT_FALSE(moved.held());
  // A deadline already past still takes a free lock.
  auto after = FileLock::acquire(file, in(-1000ms));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->held());
}

TEST(FileLock, WaiterWakesWhenTheHolderLetsGo) {
  qev::case_guards::ScratchDir scratch;
  const fs::path file = scratch.path() / "lock";
  auto held = FileLock::acquire(file, in(0ms));
  ASSERT_TRUE(held);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto lock = FileLock::acquire(file, in(30'000ms));
    got = lock.has_value() && lock->held();
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got.load());
  held->release();
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST(FileLock, UnopenableFileIsAnErrorNotATimeout) {
  qev::case_guards::ScratchDir scratch;
  auto lock = FileLock::acquire(scratch.path() / "missing" / "lock", in(1000ms));
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().timed_out);
  EXPECT_TRUE(lock.error().code);
}

#ifdef _WIN32
// A handle that takes the lock file's first byte as a FileLock of another
// logon session does: that process's mutex lives in the Local namespace of
// its own session, which this session's acquire() cannot see.
class OtherSessionHolder {
 public:
  explicit OtherSessionHolder(const fs::path& file)
      : handle_(CreateFileW(file.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~OtherSessionHolder() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  OtherSessionHolder(const OtherSessionHolder&) = delete;
  OtherSessionHolder& operator=(const OtherSessionHolder&) = delete;

  // Takes the first byte without waiting; false when another handle has it.
  bool lock() {
    OVERLAPPED at{};
    return LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) !=
           0;
  }
  void unlock() {
    OVERLAPPED at{};
    UnlockFileEx(handle_, 0, 1, 0, &at);
  }

 private:
  HANDLE handle_;
};
#endif

// Exclusion reaches every process of the user, not only those of one logon
// session: a holder the session's mutex does not see keeps a waiter out
// until it lets go, and a FileLock's holder keeps such a process out.
TEST(FileLock, ExcludesAHolderOfAnotherLogonSession) {
#ifndef _WIN32
  GTEST_SKIP() << "a POSIX lock is the file's own; there are no sessions to cross";
#else
  qev::case_guards::ScratchDir scratch;
  const fs::path file = scratch.path() / "lock";
  {
    OtherSessionHolder other(file);
    ASSERT_TRUE(other.lock());
    auto refused = FileLock::acquire(file, in(200ms));
    ASSERT_FALSE(refused) << "the lock was granted while another session held the file";
    EXPECT_TRUE(refused.error().timed_out);
    // A waiter with time to spare gets it once the other session lets go.
    std::expected<FileLock, qev::platform::FileLockError> waited =
        std::unexpected(qev::platform::FileLockError{});
    std::thread waiter([&] {
      waited = FileLock::acquire(file, in(30'000ms));
      if (waited) waited->release();  // on the thread that took it
    });
    std::this_thread::sleep_for(100ms);
    other.unlock();
    waiter.join();
    EXPECT_TRUE(waited) << waited.error().code.message();
  }
  auto held = FileLock::acquire(file, in(0ms));
  ASSERT_TRUE(held);
  OtherSessionHolder other(file);
  EXPECT_FALSE(other.lock()) << "another session could take the file while a FileLock held it";
  held->release();
  EXPECT_TRUE(other.lock());
#endif
}

// ---------------------------------------------------------------------------
// The spool's writers in the queue.

class SpoolQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates the store, its directory and one pending row.
    auto conn = value_or_fail(spool::open_spool(kAgent, base()));
    value_or_fail(conn.execute(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4)",
        {std::string_view("alice"), std::string_view("hello"), spool::unix_now(),
         std::int64_t{0}}));
  }

  const fs::path& base() const { return scratch_.path(); }
  fs::path store_dir() const { return base() / kAgent; }
  fs::path lock_file() const { return store_dir() / spool::WRITER_LOCK_FILE; }
  fs::path log_file() const { return store_dir() / "spool.db-wal"; }

  qev::case_guards::ScratchDir scratch_;
};

TEST_F(SpoolQueue, WritersWaitForTheirTurnAndReadersDoNot) {
  auto held = FileLock::acquire(lock_file(), in(0ms));
  ASSERT_TRUE(held);

  std::atomic<bool> drained{false};
  std::vector<std::string> texts;
  std::thread writer([&] {
    texts = value_or_fail(spool::drain_all(kAgent, base()));
    drained = true;
  });
  // Counts and peeks neither wait for the lock nor fail while a writer is
  // queued behind it.
  EXPECT_EQ(value_or_fail(spool::pending_count(kAgent, base())), 1);
  EXPECT_EQ(value_or_fail(spool::pending_count_non_deferred(kAgent, base())), 1);
  EXPECT_EQ(value_or_fail(spool::peek_all(kAgent, base())).size(), 1u);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(drained.load()) << "the drain ran while another descriptor held the writer lock";
  held->release();
  writer.join();
  EXPECT_EQ(texts, std::vector<std::string>{"__REPLY_TO__:alice\nhello"});
}

TEST_F(SpoolQueue, DrainWithNothingToDoDoesNotQueue) {
  value_or_fail(spool::mark_delivered(kAgent, {1}, base()));
  {
    auto conn = value_or_fail(spool::open_spool(kAgent, base()));
    value_or_fail(
        conn.execute("INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                     "VALUES ('bob', 'held back', 0, 0, 1)"));
  }
  auto held = FileLock::acquire(lock_file(), in(0ms));
  ASSERT_TRUE(held);
  // Nothing for this drain and nothing expired: it answers without waiting
  // for the lock (a wait would end in a busy failure after 5 s).
  EXPECT_TRUE(value_or_fail(spool::drain_non_deferred(kAgent, base())).empty());
  held->release();

  // An expired row alone still makes the drain a writer: it is purged.
  {
    auto conn = value_or_fail(spool::open_spool(kAgent, base()));
    value_or_fail(
        conn.execute("INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
                     "VALUES ('carol', 'expired', 1, 1, 1)"));
  }
  EXPECT_TRUE(value_or_fail(spool::drain_non_deferred(kAgent, base())).empty());
  auto conn = value_or_fail(spool::open_spool(kAgent, base()));
  EXPECT_EQ(value_or_fail(conn.query_int64("SELECT COUNT(*) FROM messages WHERE body = 'expired'")),
            0);
  EXPECT_EQ(value_or_fail(spool::drain_all(kAgent, base())),
            std::vector<std::string>{"__REPLY_TO__:bob\nheld back"});
}

// A peek reads without queueing, unless it finds expired rows: it then
// purges them as a writer does, in the queue. Held behind a lock that never
// lets go, that peek gives up with the busy failure when the operation's
// budget runs out; the peek before it, with nothing expired, answers at once.
TEST_F(SpoolQueue, PeekQueuesOnlyToPurgeExpiredRows) {
  auto held = FileLock::acquire(lock_file(), in(0ms));
  ASSERT_TRUE(held);
  EXPECT_EQ(value_or_fail(spool::peek_all(kAgent, base())).size(), 1u);
  {
    auto conn = value_or_fail(spool::open_spool(kAgent, base()));
    value_or_fail(
        conn.execute("INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
                     "VALUES ('carol', 'expired', 1, 1)"));
  }
  const auto blocked = spool::peek_all(kAgent, base());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is_busy()) << blocked.error();
  held->release();
  const auto rows = value_or_fail(spool::peek_all(kAgent, base()));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, "hello");
}

TEST_F(SpoolQueue, SqliteOnlyWaitingIgnoresTheLock) {
  std::lock_guard env_lock(qev::case_guards::ENV_LOCK);
  qev::case_guards::EnvSnapshot env(std::vector<std::string_view>{spool::WAIT_MODE_ENV});
  ASSERT_TRUE(qev::platform::set_env(spool::WAIT_MODE_ENV, spool::WAIT_MODE_SQLITE_ONLY));
  EXPECT_FALSE(spool::writer_queue_enabled());

  auto held = FileLock::acquire(lock_file(), in(0ms));
  ASSERT_TRUE(held);
  EXPECT_EQ(value_or_fail(spool::drain_all(kAgent, base())).size(), 1u);

  ASSERT_TRUE(qev::platform::set_env(spool::WAIT_MODE_ENV, "anything else"));
  EXPECT_TRUE(spool::writer_queue_enabled());
}

TEST_F(SpoolQueue, WriterGoesOnWithoutALockItCannotOpen) {
  // A directory where the lock file belongs: the lock cannot be had, and
  // SQLite's own locking is left to order the writer.
  fs::create_directory(lock_file());
  EXPECT_EQ(value_or_fail(spool::drain_all(kAgent, base())).size(), 1u);
  const auto id =
      value_or_fail(spool::open_spool(kAgent, base())).query_int64("SELECT MAX(id) FROM messages");
  value_or_fail(spool::mark_delivered(kAgent, {value_or_fail(id)}, base()));
}

// ---------------------------------------------------------------------------
// The log.

class SpoolLog : public SpoolQueue {
 protected:
  // Enqueues `n` messages, returning the largest log size seen after one;
  // `sizes` gets every size, `slowest` the longest enqueue.
  std::uintmax_t enqueue(int n, std::vector<std::uintmax_t>* sizes = nullptr,
                         qev::platform::MonotonicClock::duration* slowest = nullptr) {
    std::uintmax_t largest = 0;
    for (int i = 0; i < n; ++i) {
      const auto start = qev::platform::monotonic_now();
      value_or_fail(spool::spool_message(kAgent, "p", "message " + std::to_string(i), base()));
      if (slowest) *slowest = std::max(*slowest, qev::platform::monotonic_now() - start);
      const auto size = fs::file_size(log_file());
      largest = std::max(largest, size);
      if (sizes) sizes->push_back(size);
    }
    return largest;
  }

  // The log's size when it holds `frames` frames of the store's page size.
  std::uintmax_t log_bytes(int frames) {
    auto conn = value_or_fail(spool::open_spool(kAgent, base()));
    const auto page_size = value_or_fail(conn.query_int64("PRAGMA page_size"));
    return 32 + static_cast<std::uintmax_t>(frames) * (24 + static_cast<std::uintmax_t>(page_size));
  }
};

TEST_F(SpoolLog, StaysShortAndIsKeptAcrossCloses) {
  std::lock_guard env_lock(qev::case_guards::ENV_LOCK);
  qev::case_guards::EnvSnapshot env(qev::case_guards::HOME_VARS);
  ASSERT_TRUE(qev::platform::set_env("QEV_HOME", (base() / "home").string()));

  std::vector<std::uintmax_t> sizes;
  const auto largest = enqueue(300, &sizes);
  // One commit past the threshold truncates the log; an enqueue adds only a
  // few frames, so the log never gets much past the threshold.
  EXPECT_LE(largest, log_bytes(spool::sql_text::CHECKPOINT_FRAMES + 8));
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), 0u), sizes.end())
      << "the log was never truncated";
  // No checkpoint on close: the log outlives every connection, and it is
  // created before its first use, not once per operation.
  EXPECT_TRUE(fs::exists(log_file()));

  auto conn = value_or_fail(spool::open_spool(kAgent, base()));
  EXPECT_EQ(value_or_fail(conn.query_int64("SELECT COUNT(*) FROM messages")), 301);
  EXPECT_EQ(integrity(conn), "ok");
}

TEST_F(SpoolLog, CheckpointDoesNotWaitForAReaderAndCatchesUpAfterIt) {
  std::lock_guard env_lock(qev::case_guards::ENV_LOCK);
  qev::case_guards::EnvSnapshot env(qev::case_guards::HOME_VARS);
  ASSERT_TRUE(qev::platform::set_env("QEV_HOME", (base() / "home").string()));

  std::uintmax_t largest = 0;
  {
    // A reader keeping its snapshot open: the log cannot be truncated while
    // it lasts. A checkpoint that waited for it would keep each writer past
    // the threshold for the whole 5 s budget.
    auto reader = value_or_fail(spool::open_spool(kAgent, base()));
    value_or_fail(reader.execute("BEGIN"));
    EXPECT_EQ(value_or_fail(reader.query_int64("SELECT COUNT(*) FROM messages")), 1);
    qev::platform::MonotonicClock::duration slowest{};
    largest = enqueue(120, nullptr, &slowest);
    // Waiting for the reader would take the rest of the budget, about 5 s.
    EXPECT_LT(slowest, 2500ms);
    EXPECT_GT(largest, log_bytes(spool::sql_text::CHECKPOINT_FRAMES));
  }
  // With the reader gone the next commit truncates the log.
  enqueue(1);
  EXPECT_LT(fs::file_size(log_file()), log_bytes(8));
}

TEST_F(SpoolLog, PeersThatCheckpointOnCloseShareTheStore) {
  std::lock_guard env_lock(qev::case_guards::ENV_LOCK);
  qev::case_guards::EnvSnapshot env(qev::case_guards::HOME_VARS);
  ASSERT_TRUE(qev::platform::set_env("QEV_HOME", (base() / "home").string()));

  enqueue(20);
  {
    // A connection with SQLite's defaults, as older code opens the store: its
    // close copies the log back and deletes it.
    auto peer =
        value_or_fail(sql::Connection::open(store_dir() / "spool.db", SQLITE_OPEN_READWRITE));
    value_or_fail(
        peer.execute("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('old', "
                     "'peer', 0, 0)"));
  }
  EXPECT_FALSE(fs::exists(log_file()));
  enqueue(5);
  EXPECT_EQ(value_or_fail(spool::pending_count(kAgent, base())), 27);
  EXPECT_EQ(value_or_fail(spool::drain_all(kAgent, base())).size(), 27u);
  auto conn = value_or_fail(spool::open_spool(kAgent, base()));
  EXPECT_EQ(integrity(conn), "ok");
}

// ---------------------------------------------------------------------------
// Holders in other processes.

// A program that handles SIGRTMAX-1 itself (tests/programs/signal_owner)
// keeps its handler. The library needs the signal only to bound a wait: a
// free lock is taken as usual, and a held one makes write_atomic fail with
// std::errc::not_supported, load_and_delete hand nothing out, and a spool
// writer go on without the queue, ordered by SQLite alone.
TEST(SignalOwner, OnlyAContendedLockMeetsTheProgramsHandler) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no real-time signals; its waits need none";
#else
  qev::case_guards::ScratchDir scratch;
  const test_support::ChildRun child = test_support::run_child(
      fs::path(QEV_TEST_BIN_DIR) / ("signal_owner" QEV_EXE_SUFFIX), {scratch.path().string()});
  ASSERT_TRUE(child.exited) << child.exit.describe() << "\n" << child.err;
  EXPECT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.out,
            "free write: ok\n"
            "free load: old\n"
            "free drain: 1\n"
            "held write: " +
                std::make_error_code(std::errc::not_supported).message() +
                "\n"
                "held load: none\n"
                "held drain: 1\n"
                "handler: kept\n");
#endif
}

const fs::path kHolder = fs::path(QEV_TEST_BIN_DIR) / ("spool_lock_holder" QEV_EXE_SUFFIX);

// A spool_lock_holder child holding the writer lock and an open write
// transaction with one uncommitted row. Killed and waited for at scope end
// (by selfcheck::platform::Process).
class Holder {
 public:
  Holder(const fs::path& base, const std::string& agent) : out_(base / "holder.out") {
    qev::selfcheck::platform::ProcessOptions options;
    options.stdout_file = out_;
    auto started = qev::selfcheck::platform::Process::start(
        kHolder, {qev::platform::path_to_utf8(base).value(), agent}, options);
    if (!started) {
      ADD_FAILURE() << "cannot start " << kHolder << ": " << started.error().message();
      return;
    }
    process_.emplace(std::move(*started));
  }

  // Waits until the child says it holds the lock; false when it ended or
  // never said so.
  bool wait_holding() {
    for (int i = 0; i < 3000 && process_; ++i) {
      if (read_file(out_).starts_with("holding")) return true;
      if (auto ended = process_->poll()) {
        ADD_FAILURE() << "the holder " << ended->describe() << ": " << read_file(out_);
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Freezes the child where it is, as a holder that hangs in the middle of its
  // transaction without ending.
  void stop() {
    auto stopped = process_->suspend();
    ASSERT_TRUE(stopped) << stopped.error().message();
  }

  void kill_and_reap() {
    if (!process_) return;
    process_->kill();
    (void)process_->wait();
    process_.reset();
  }

 private:
  fs::path out_;
  std::optional<qev::selfcheck::platform::Process> process_;
};

// Run alone by ctest: the budget they measure must not be stretched by other
// tests loading the machine.
class SpoolLockProcess : public SpoolQueue {};

TEST_F(SpoolLockProcess, ProcessKilledWhileHoldingTheLockLetsTheWaiterGoOn) {
  std::lock_guard env_lock(qev::case_guards::ENV_LOCK);
  qev::case_guards::EnvSnapshot env(qev::case_guards::HOME_VARS);
  ASSERT_TRUE(qev::platform::set_env("QEV_HOME", (base() / "home").string()));

  Holder holder(base(), kAgent);
  ASSERT_TRUE(holder.wait_holding());
  std::atomic<bool> done{false};
  std::expected<void, spool::SpoolError> result;
  std::thread waiter([&] {
    result = spool::spool_message(kAgent, "bob", "after the kill", base());
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done.load()) << "the enqueue did not wait for the holder";
  holder.kill_and_reap();
  waiter.join();
  ASSERT_TRUE(result) << result.error();

  // The holder's row died with it; the waiter's is there, once.
  auto conn = value_or_fail(spool::open_spool(kAgent, base()));
  EXPECT_EQ(
      value_or_fail(conn.query_int64("SELECT COUNT(*) FROM messages WHERE body = 'uncommitted'")),
      0);
  EXPECT_EQ(value_or_fail(
                conn.query_int64("SELECT COUNT(*) FROM messages WHERE body = 'after the kill'")),
            1);
  EXPECT_EQ(value_or_fail(conn.query_int64("SELECT COUNT(*) FROM messages")), 2);
  EXPECT_EQ(integrity(conn), "ok");
}

TEST_F(SpoolLockProcess, StoppedHolderMakesTheWaiterGiveUpBusyAfterTheBudget) {
  Holder holder(base(), kAgent);
  ASSERT_TRUE(holder.wait_holding());
  holder.stop();

  const auto start = qev::platform::monotonic_now();
  auto drained = spool::drain_all(kAgent, base());
  const auto waited = qev::platform::monotonic_now() - start;
  ASSERT_FALSE(drained) << "a drain ran while another process held the write transaction";
  EXPECT_TRUE(drained.error().is_busy()) << drained.error();
  // It used the whole budget, lock wait and SQLite's wait together, and no
  // more than a bounded while beyond it.
  EXPECT_GE(waited, std::chrono::milliseconds(spool::sql_text::BUSY_TIMEOUT_MS - 100));
  EXPECT_LT(waited, 30s);
  holder.kill_and_reap();
  EXPECT_EQ(value_or_fail(spool::drain_all(kAgent, base())).size(), 1u);
}

}  // namespace
