// The SQL layer and opening a spool store: directory creation, pragmas,
// schema, migration of old files, and how failures are reported.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qev/common/fatal.hpp"
#include "qev/common/internal/spool_sql.hpp"
#include "qev/common/internal/spool_store.hpp"
#include "qev/common/internal/spool_vfs.hpp"
#include "qev/common/internal/sql.hpp"
#include "qev/common/spool.hpp"
#include "qev/platform/internal/dir_sync.hpp"
#include "qev/platform/internal/path.hpp"
#include "selfcheck/case_guards.hpp"
#include "selfcheck/platform/os.hpp"
#include "spool_test_support.hpp"
#include "support/platform/special_files.hpp"

namespace {

using test_support::value_or_fail;

namespace fs = std::filesystem;
namespace spool = qev::common::spool;
using qev::common::spool::log_needs_directory_sync;
using qev::common::spool::open_spool;
using qev::common::spool::open_store;
using qev::common::spool::SpoolError;
namespace sql = qev::common::sql;

constexpr int kRawOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

std::vector<std::string> column_names(sql::Connection& conn) {
  auto stmt = value_or_fail(conn.prepare("SELECT name FROM pragma_table_info('messages')"));
  value_or_fail(stmt.bind({}));
  std::vector<std::string> names;
  while (value_or_fail(stmt.step())) names.push_back(value_or_fail(stmt.column_text(0)));
  return names;
}

const std::vector<std::string> kSevenColumns = {"id",          "from_id",   "body",    "created_at",
                                                "ttl_seconds", "delivered", "deferred"};

bool directory_is_empty(const fs::path& dir) {
  return fs::is_empty(dir);
}

TEST(SpoolStore, CreateStatementIsByteExact) {
  EXPECT_EQ(qev::common::spool::sql_text::CREATE_MESSAGES.size(), 355u);
  EXPECT_EQ(qev::common::spool::sql_text::PRAGMA_JOURNAL_MODE_WAL, "PRAGMA journal_mode='WAL'");
}

TEST(SpoolStore, CreatesMissingDirectoryChainAndEmptyTable) {
  qev::case_guards::ScratchDir scratch;
  const fs::path base = scratch.path() / "one" / "two";
  auto conn = open_spool("agent", base);
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_TRUE(fs::is_regular_file(base / "agent" / "spool.db"));
  EXPECT_EQ(column_names(*conn), kSevenColumns);
  EXPECT_EQ(value_or_fail(conn->query_int64("SELECT COUNT(*) FROM messages")), 0);
}

// Store paths the operating system's own file layer must open as they are:
// a base named in non-ASCII text, and one longer than Windows' MAX_PATH (260
// characters), which only the "\\?\" form reaches there.
TEST(SpoolStore, OpensUnderNonAsciiAndVeryLongBases) {
  qev::case_guards::ScratchDir scratch;
  const fs::path non_ascii =
      scratch.path() /
      qev::platform::path_from_utf8("st\xC3\xB6re-\xE6\x97\xA5\xE6\x9C\xAC").value();
  fs::path long_base = non_ascii;
  while (long_base.native().size() <= 300) long_base /= std::string(40, 'd');
  for (const fs::path& base : {non_ascii, long_base}) {
    SCOPED_TRACE(qev::platform::path_to_utf8(base).value());
    {
      auto conn = open_spool("agent", base);
      ASSERT_TRUE(conn) << conn.error();
      value_or_fail(conn->execute(
          "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'b', 0, 0)"));
    }
    auto count = qev::common::spool::pending_count("agent", base);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 1);
    EXPECT_TRUE(fs::is_regular_file(qev::platform::long_path_form(base / "agent" / "spool.db")));
  }
  // What SQLite was handed is the directory created above, not a
  // mis-decoded twin of it (the ANSI code page would make "st\xC3\xB6re" seven
  // characters long).
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(scratch.path()))
    names.push_back(qev::platform::path_to_utf8(entry.path().filename()).value());
  EXPECT_EQ(names, std::vector<std::string>{"st\xC3\xB6re-\xE6\x97\xA5\xE6\x9C\xAC"});
}

TEST(SpoolStore, ReopenKeepsExactlySevenColumnsAndWal) {
  qev::case_guards::ScratchDir scratch;
  { ASSERT_TRUE(open_spool("agent", scratch.path())); }
  auto conn = open_spool("agent", scratch.path());
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_EQ(column_names(*conn), kSevenColumns);

  // The journal mode is stored in the file, so a plain connection sees it too.
  auto raw =
      value_or_fail(sql::Connection::open(scratch.path() / "agent" / "spool.db", kRawOpenFlags));
  auto mode = value_or_fail(raw.prepare("PRAGMA journal_mode"));
  value_or_fail(mode.bind({}));
  ASSERT_TRUE(value_or_fail(mode.step()));
  EXPECT_EQ(value_or_fail(mode.column_text(0)), "wal");
}

// The durability level comes from how the library's SQLite is built, with
// no pragma on the open: FULL in WAL mode, on a store just made and on one
// opened again.
TEST(SpoolStore, OpenedStoreSyncsTheLogAtEveryCommit) {
  qev::case_guards::ScratchDir scratch;
  for (const char* when : {"new store", "existing store"}) {
    auto conn = open_spool("agent", scratch.path());
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ(value_or_fail(conn->query_text("PRAGMA journal_mode")), "wal") << when;
    EXPECT_EQ(value_or_fail(conn->query_int64("PRAGMA synchronous")), 2) << when << ": not FULL";
  }
}

// A base named by a full path that passes through a link (a home directory
// reached through one): the path is taken as it is, SQLite refuses the link
// in it, and the store is opened at the resolved path instead.
TEST(SpoolStore, BaseReachedThroughALinkOpens) {
  qev::case_guards::ScratchDir scratch;
  fs::create_directory(scratch.path() / "real");
  const fs::path through = scratch.path() / "through";
  if (auto made = qev::platform::make_symlink(scratch.path() / "real", through); !made) {
    GTEST_SKIP() << qev::platform::no_link_reason(made.error());
  }
  ASSERT_TRUE(through.is_absolute());
  {
    auto conn = open_spool("agent", through);
    ASSERT_TRUE(conn) << conn.error();
    value_or_fail(conn->execute(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'hi', 1, 0)"));
  }
  EXPECT_EQ(value_or_fail(spool::pending_count("agent", through)), 1);
  EXPECT_TRUE(fs::is_regular_file(scratch.path() / "real" / "agent" / "spool.db"));
}

TEST(SpoolStore, OldSchemaFileGainsDeliveredAndDeferredAsZero) {
  qev::case_guards::ScratchDir scratch;
  fs::create_directory(scratch.path() / "agent");
  {
    auto old =
        value_or_fail(sql::Connection::open(scratch.path() / "agent" / "spool.db", kRawOpenFlags));
    value_or_fail(old.execute(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT "
        "0)"));
    value_or_fail(
        old.execute("INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'x', 1)"));
    value_or_fail(
        old.execute("INSERT INTO messages (from_id, body, created_at) VALUES ('b', 'y', 2)"));
  }

  auto conn = open_spool("agent", scratch.path());
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_EQ(column_names(*conn), kSevenColumns);
  EXPECT_EQ(value_or_fail(conn->query_int64("SELECT COUNT(*) FROM messages")), 2);
  EXPECT_EQ(value_or_fail(conn->query_int64(
                "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0")),
            2);
  // The indexes name the migrated columns, so they exist only if the
  // migrations ran first.
  EXPECT_EQ(
      value_or_fail(conn->query_int64("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND "
                                      "name IN ('messages_pending', 'messages_expiry')")),
      2);
}

// Stores this code creates get small pages; a store made before, with
// SQLite's default of 4 KiB and its log still holding the last commits,
// keeps its page size and works as before.
TEST(SpoolStore, AStoreWithThePreviousPageSizeOpensAndWorks) {
  qev::case_guards::ScratchDir scratch;
  fs::create_directory(scratch.path() / "agent");
  const fs::path db = scratch.path() / "agent" / "spool.db";
  {
    auto old = value_or_fail(sql::Connection::open(db, kRawOpenFlags));
    int applied = 0;
    ASSERT_EQ(sqlite3_db_config(old.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &applied),
              SQLITE_OK);
    value_or_fail(old.execute_discarding_rows("PRAGMA page_size=4096"));
    EXPECT_EQ(value_or_fail(old.query_text("PRAGMA journal_mode='WAL'")), "wal");
    value_or_fail(old.execute(qev::common::spool::sql_text::CREATE_MESSAGES));
    for (std::string_view index : qev::common::spool::sql_text::CREATE_INDEXES) {
      value_or_fail(old.execute(index));
    }
    for (int i = 0; i < 3; ++i) {
      value_or_fail(old.execute(
          "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'x', 1, 0)"));
    }
  }
  ASSERT_GT(fs::file_size(scratch.path() / "agent" / "spool.db-wal"), 0u) << "commits in the log";

  EXPECT_EQ(value_or_fail(qev::common::spool::pending_count("agent", scratch.path())), 3);
  EXPECT_EQ(value_or_fail(qev::common::spool::drain_one("agent", scratch.path())),
            std::optional<std::string>("__REPLY_TO__:a\nx"));
  value_or_fail(qev::common::spool::mark_delivered("agent", {2}, scratch.path()));
  EXPECT_EQ(value_or_fail(qev::common::spool::pending_count("agent", scratch.path())), 1);
  auto conn = value_or_fail(open_spool("agent", scratch.path()));
  EXPECT_EQ(value_or_fail(conn.query_int64("PRAGMA page_size")), 4096);
  EXPECT_EQ(value_or_fail(conn.query_text("PRAGMA integrity_check")), "ok");

  // A store made now gets the small pages.
  EXPECT_EQ(value_or_fail(
                value_or_fail(open_spool("new", scratch.path())).query_int64("PRAGMA page_size")),
            1024);
}

// The first open of an idle store rebuilds the log's index from the whole
// log, which the store's layer reads in large pieces: a log of many pieces,
// with frames across their edges, gives back every commit.
TEST(SpoolStore, ALongLogIsReadBackWhole) {
  qev::case_guards::ScratchDir scratch;
  { ASSERT_TRUE(open_spool("agent", scratch.path())); }
  const fs::path db = scratch.path() / "agent" / "spool.db";
  constexpr int kCommits = 400;
  {
    auto peer = value_or_fail(sql::Connection::open(db, kRawOpenFlags));
    int applied = 0;
    ASSERT_EQ(sqlite3_db_config(peer.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &applied),
              SQLITE_OK);
    value_or_fail(peer.execute_discarding_rows("PRAGMA wal_autocheckpoint=0"));
    for (int i = 0; i < kCommits; ++i) {
      value_or_fail(peer.execute(
          "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', ?1, 1, 0)",
          {std::string(300, static_cast<char>('a' + i % 26))}));
    }
  }
  ASSERT_GT(fs::file_size(scratch.path() / "agent" / "spool.db-wal"), 3u * 256 * 1024);
  for (int open = 0; open < 2; ++open) {
    auto conn = value_or_fail(open_spool("agent", scratch.path()));
    EXPECT_EQ(value_or_fail(conn.query_int64("SELECT COUNT(*) FROM messages")), kCommits);
    EXPECT_EQ(value_or_fail(conn.query_int64("SELECT SUM(unicode(body)) FROM messages")), [] {
      std::int64_t sum = 0;
      for (int i = 0; i < kCommits; ++i) sum += 'a' + i % 26;
      return sum;
    }());
    EXPECT_EQ(value_or_fail(conn.query_text("PRAGMA integrity_check")), "ok");
  }
}

// What the store's layer reads ahead while a connection rebuilds the index
// serves that one rebuild. A connection rebuilds it, a peer then copies the
// log into the database, truncates it and writes other frames where the
// first rebuild read, and the connection rebuilds again (its index spoilt):
// it must read the log as it stands, not the frames it held the first time.
TEST(SpoolStore, ASecondRebuildReadsTheLogAsItStandsThen) {
  qev::case_guards::ScratchDir scratch;
  { ASSERT_TRUE(open_spool("agent", scratch.path())); }
  const fs::path db = scratch.path() / "agent" / "spool.db";
  const std::string insert =
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', ?1, 1, 0)";
  constexpr int kFirst = 40;  // a log of less than one 256 KiB piece
  constexpr int kSecond = 5;
  {
    auto peer = value_or_fail(sql::Connection::open(db, kRawOpenFlags));
    int applied = 0;
    ASSERT_EQ(sqlite3_db_config(peer.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &applied),
              SQLITE_OK);
    value_or_fail(peer.execute_discarding_rows("PRAGMA wal_autocheckpoint=0"));
    for (int i = 0; i < kFirst; ++i) value_or_fail(peer.execute(insert, {std::string(300, 'o')}));
  }
  const fs::path log = db.parent_path() / "spool.db-wal";
  ASSERT_LT(fs::file_size(log), 256u * 1024);

  // Alone on the store, the first open rebuilds the index from the whole log.
  auto reader = value_or_fail(open_spool("agent", scratch.path()));
  ASSERT_EQ(value_or_fail(reader.query_int64("SELECT COUNT(*) FROM messages")), kFirst);
  {
    auto peer = value_or_fail(sql::Connection::open(db, kRawOpenFlags));
    value_or_fail(peer.execute_discarding_rows("PRAGMA wal_autocheckpoint=0"));
    ASSERT_EQ(value_or_fail(peer.query_int64("PRAGMA wal_checkpoint(TRUNCATE)")), 0) << "busy";
    ASSERT_EQ(fs::file_size(log), 0u);
    for (int i = 0; i < kSecond; ++i) value_or_fail(peer.execute(insert, {std::string(300, 'n')}));
  }
  ASSERT_GT(fs::file_size(log), 0u);
  // Both copies of the index's header made to disagree: the reader's next
  // transaction finds no valid index and rebuilds it from the log.
  {
    std::fstream index(db.parent_path() / "spool.db-shm",
                       std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(index.is_open());
    const std::string zeros(48, '\0');
    index.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    ASSERT_TRUE(index.flush());
  }
  EXPECT_EQ(value_or_fail(reader.query_int64("SELECT COUNT(*) FROM messages")), kFirst + kSecond);
  EXPECT_EQ(value_or_fail(reader.query_int64("SELECT COUNT(*) FROM messages WHERE body LIKE 'n%'")),
            kSecond);
  EXPECT_EQ(value_or_fail(reader.query_text("PRAGMA integrity_check")), "ok");
}

TEST(SpoolStore, StorePathThatIsAPlainFileFailsWithCantOpenAndCreatesNothing) {
  qev::case_guards::ScratchDir scratch;
  { std::ofstream(scratch.path() / "agent") << "not a directory"; }

  auto conn = open_spool("agent", scratch.path());
  ASSERT_FALSE(conn);
  const auto* failure = conn.error().as<spool::SqliteFailure>();
  ASSERT_NE(failure, nullptr) << conn.error();
  EXPECT_EQ(failure->primary_code, SQLITE_CANTOPEN);
  EXPECT_FALSE(failure->message.empty());
  EXPECT_TRUE(fs::is_regular_file(scratch.path() / "agent"));
  EXPECT_EQ(fs::file_size(scratch.path() / "agent"), 15u);
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 1);
}

TEST(SpoolStore, DirectoryThatCannotBeCreatedIsAFileSystemFailure) {
  qev::case_guards::ScratchDir scratch;
  { std::ofstream(scratch.path() / "plain") << "x"; }

  auto conn = open_spool("agent", scratch.path() / "plain");
  ASSERT_FALSE(conn);
  const auto* failure = conn.error().as<qev::common::spool::FileSystemFailure>();
  ASSERT_NE(failure, nullptr) << conn.error();
  EXPECT_EQ(failure->code, std::errc::not_a_directory);
}

TEST(SpoolStore, RejectedIdentifierIsNamedAndNothingIsCreated) {
  qev::case_guards::ScratchDir scratch;
  auto conn = open_spool("../escape", scratch.path() / "base");
  ASSERT_FALSE(conn);
  const auto* rejected = conn.error().as<qev::common::id_validate::Rejected>();
  ASSERT_NE(rejected, nullptr) << conn.error();
  EXPECT_EQ(rejected->id, "../escape");
  EXPECT_NE(diagnostic(conn.error()).find("../escape"), std::string::npos);
  EXPECT_TRUE(directory_is_empty(scratch.path()));
}

// ---- what an open learns about the store's log ----

// A store whose log is still on the disk, as every spool connection leaves it.
void leave_log_behind(const fs::path& base, std::string_view agent) {
  { value_or_fail(open_spool(agent, base)); }
  ASSERT_TRUE(fs::is_regular_file(base / agent / "spool.db-wal"));
}

// A log that existed is opened without the create flag, so its writer syncs
// the directory itself; one SQLite creates, SQLite syncs. Each store keeps
// its own answer while others are opened on the same thread, in either order.
TEST(SpoolStoreLog, EachStoreKeepsItsOwnAnswerWhileOthersOpenOnTheThread) {
  qev::case_guards::ScratchDir scratch;
  const fs::path& base = scratch.path();
  leave_log_behind(base, "kept");
  for (const bool kept_first : {true, false}) {
    SCOPED_TRACE(kept_first ? "store with a log opened first" : "new store opened first");
    const std::string fresh = kept_first ? "fresh-1" : "fresh-2";
    std::optional<qev::common::spool::Store> kept;
    std::optional<qev::common::spool::Store> created;
    if (kept_first) kept.emplace(value_or_fail(open_store("kept", base)));
    created.emplace(value_or_fail(open_store(fresh, base)));
    if (!kept_first) kept.emplace(value_or_fail(open_store("kept", base)));

    // Nobody has synced the directory for the kept log yet, so it carries
    // no mark; where every name counts as durable (Windows), none is needed.
    EXPECT_EQ(kept->sync_directory_before_write,
              !qev::platform::name_marked_durable(kept->log_path));
    EXPECT_FALSE(created->sync_directory_before_write);
    // Asked again after both opens, from each connection's own log.
    EXPECT_TRUE(log_needs_directory_sync(kept->conn.handle()));
    EXPECT_FALSE(log_needs_directory_sync(created->conn.handle()));
  }
}

// In doubt the writer syncs: a connection that has not read the store has no
// log open yet, and may open an existing one without the create flag later.
// A connection through SQLite's own layer always creates, and SQLite syncs.
// A log that a peer's checkpoint on close deleted is created again, and so is
// an empty one (SQLite counts it as absent) until a commit fills it.
TEST(SpoolStoreLog, UnopenedLogMeansSyncAndLogsSqliteCreatesDoNot) {
  qev::case_guards::ScratchDir scratch;
  leave_log_behind(scratch.path(), "agent");
  const fs::path db = scratch.path() / "agent" / "spool.db";
  ASSERT_NE(qev::common::spool::store_vfs(), nullptr);
  {
    auto unread =
        value_or_fail(sql::Connection::open(db, kRawOpenFlags, qev::common::spool::store_vfs()));
    EXPECT_TRUE(log_needs_directory_sync(unread.handle())) << "no log open yet";
    EXPECT_EQ(value_or_fail(unread.query_int64("SELECT COUNT(*) FROM messages")), 0);
    EXPECT_TRUE(log_needs_directory_sync(unread.handle())) << "an existing log";
  }
  {
    auto peer = value_or_fail(sql::Connection::open(db, kRawOpenFlags));
    EXPECT_EQ(value_or_fail(peer.query_int64("SELECT COUNT(*) FROM messages")), 0);
    EXPECT_FALSE(log_needs_directory_sync(peer.handle())) << "SQLite's own layer";
  }
  ASSERT_FALSE(fs::exists(db.parent_path() / "spool.db-wal")) << "the peer's close deletes it";
  EXPECT_FALSE(value_or_fail(open_store("agent", scratch.path())).sync_directory_before_write);
  {
    auto filled = value_or_fail(open_store("agent", scratch.path()));
    EXPECT_FALSE(filled.sync_directory_before_write);
    value_or_fail(filled.conn.execute(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'b', 0, 0)"));
  }
  {
    auto again = value_or_fail(open_store("agent", scratch.path()));
    EXPECT_EQ(again.sync_directory_before_write,
              !qev::platform::name_marked_durable(again.log_path));
  }
  // A writer (a marking, which needs no suite home for a marker) syncs the
  // directory and marks the log; later opens skip the sync.
  value_or_fail(qev::common::spool::mark_delivered("agent", {1}, scratch.path()));
  auto marked = value_or_fail(open_store("agent", scratch.path()));
  EXPECT_TRUE(qev::platform::name_marked_durable(marked.log_path));
  EXPECT_FALSE(marked.sync_directory_before_write);
}

// The mark vouches for one file under one name in one directory: a copy of a
// marked store, attributes and all, has a log whose name nobody synced, and
// its first writer must sync the directory again.
TEST(SpoolStoreLog, ACopiedMarkDoesNotCount) {
  if (qev::selfcheck::platform::kIsWindows)
    GTEST_SKIP() << "NTFS journals its names; there is no mark";
  qev::case_guards::ScratchDir scratch;
  value_or_fail(qev::common::spool::mark_delivered("agent", {1}, scratch.path()));
  {
    // The first writer finds the store's log unmarked, syncs and marks it.
    auto store = value_or_fail(open_store("agent", scratch.path()));
    ASSERT_TRUE(store.conn.execute(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'b', 0, 0)"));
  }
  value_or_fail(qev::common::spool::mark_delivered("agent", {1}, scratch.path()));
  const fs::path log = scratch.path() / "agent" / "spool.db-wal";
  if (!qev::platform::name_marked_durable(log)) {
    GTEST_SKIP() << "this file system keeps no extended attributes or birth times";
  }
  const fs::path copy_base = scratch.path() / "restored";
  ASSERT_TRUE(qev::platform::copy_with_attributes(scratch.path() / "agent", copy_base / "agent"));
  ASSERT_TRUE(fs::exists(copy_base / "agent" / "spool.db-wal"));
  EXPECT_FALSE(qev::platform::name_marked_durable(copy_base / "agent" / "spool.db-wal"))
      << "the copy carries the attribute but is another file";
  EXPECT_TRUE(value_or_fail(open_store("agent", copy_base)).sync_directory_before_write)
      << "the copy's first writer must sync its directory";
  EXPECT_FALSE(value_or_fail(open_store("agent", scratch.path())).sync_directory_before_write)
      << "the original stays marked";
}

// The same file under another directory: the log keeps its inode (renamed
// into the other directory, or linked there as `cp -al` does), but nobody
// synced that directory, so the mark must not vouch for the name there.
TEST(SpoolStoreLog, AMarkedLogInAnotherDirectoryIsSyncedAgain) {
  if (qev::selfcheck::platform::kIsWindows)
    GTEST_SKIP() << "NTFS journals its names; there is no mark";
  struct Case {
    const char* name;
    bool keeps_original;
    void (*place)(const fs::path& from, const fs::path& to);
  };
  const Case cases[] = {
      {"renamed", false, [](const fs::path& from, const fs::path& to) { fs::rename(from, to); }},
      {"hard-linked", true,
       [](const fs::path& from, const fs::path& to) { fs::create_hard_link(from, to); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qev::case_guards::ScratchDir scratch;
    const fs::path log = scratch.path() / "agent" / "spool.db-wal";
    value_or_fail(qev::common::spool::mark_delivered("agent", {1}, scratch.path()));
    {
      auto store = value_or_fail(open_store("agent", scratch.path()));
      ASSERT_TRUE(store.conn.execute(
          "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'b', 0, 0)"));
    }
    value_or_fail(qev::common::spool::mark_delivered("agent", {1}, scratch.path()));
    if (!qev::platform::name_marked_durable(log)) {
      GTEST_SKIP() << "this file system keeps no extended attributes or birth times";
    }
    const fs::path other = scratch.path() / "other" / "agent";
    fs::create_directories(other);
    for (const char* file : {"spool.db", "spool.db-wal"}) {
      c.place(scratch.path() / "agent" / file, other / file);
    }
    EXPECT_FALSE(qev::platform::name_marked_durable(other / "spool.db-wal"))
        << "the same file, but in a directory nobody synced";
    EXPECT_TRUE(
        value_or_fail(open_store("agent", scratch.path() / "other")).sync_directory_before_write)
        << "its first writer there must sync that directory";
    if (c.keeps_original) {
      EXPECT_TRUE(qev::platform::name_marked_durable(log)) << "the first name stays vouched for";
    }
  }
}

TEST(SpoolClock, SecondsSinceEpochDropFractionAndRefuseEarlierMoments) {
  using namespace std::chrono_literals;
  const qev::platform::WallClock::time_point epoch{};
  EXPECT_EQ(qev::common::spool::unix_seconds(epoch), 0);
  EXPECT_EQ(qev::common::spool::unix_seconds(epoch + 1999ms), 1);
  try {
    (void)qev::common::spool::unix_seconds(epoch - 1ms);
    FAIL() << "a moment before 1970 must be fatal";
  } catch (const qev::common::FatalError& e) {
    EXPECT_STREQ(e.what(), "System clock before UNIX epoch");
  }
}

// ---- the SQL layer ----

// A file name that is not valid Unicode text: a stray byte 0xFF where names
// are bytes (POSIX), an unpaired surrogate where they are UTF-16 (Windows).
template <class Char = fs::path::value_type>
fs::path not_unicode_name() {
  if constexpr (std::is_same_v<Char, wchar_t>) {
    return fs::path(std::basic_string<Char>{'b', 'a', 'd', Char(0xD800), '.', 'd', 'b'});
  } else {
    return fs::path(std::basic_string<Char>("bad\xff.db"));
  }
}

class SpoolSqlLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_.emplace(value_or_fail(sql::Connection::open(scratch_.path() / "t.db", kRawOpenFlags)));
    value_or_fail(conn_->enable_extended_result_codes());
    value_or_fail(conn_->execute("CREATE TABLE t (n INTEGER, s TEXT NOT NULL)"));
    value_or_fail(conn_->execute("INSERT INTO t (n, s) VALUES (7, 'seven')"));
  }

  qev::case_guards::ScratchDir scratch_;
  std::optional<sql::Connection> conn_;
};

// The usage kind of a failed result, or a note on what came instead.
template <class T>
std::string outcome(const std::expected<T, sql::Error>& result) {
  if (result) return "success";
  if (const auto* usage = std::get_if<sql::UsageFailure>(&result.error())) {
    return "usage " + std::to_string(static_cast<int>(usage->kind));
  }
  return diagnostic(result.error());
}

std::string usage(sql::Usage kind) {
  return "usage " + std::to_string(static_cast<int>(kind));
}

TEST_F(SpoolSqlLayer, UsageFailures) {
  struct Row {
    const char* what;
    std::function<std::string(sql::Connection&)> run;
    std::string expected;
  };
  using sql::Usage;
  const std::vector<Row> rows = {
      {"two statements",
       [](sql::Connection& c) { return outcome(c.execute("SELECT 1; SELECT 2")); },
       usage(Usage::kMultipleStatements)},
      {"a second statement after a comment",
       [](sql::Connection& c) { return outcome(c.prepare("SELECT 1; /* c */ DELETE FROM t")); },
       usage(Usage::kMultipleStatements)},
      {"unparsable text after the statement",
       [](sql::Connection& c) { return outcome(c.prepare("SELECT 1; nonsense")); },
       usage(Usage::kMultipleStatements)},
      {"trailing blanks, comments and semicolons are fine",
       [](sql::Connection& c) { return outcome(c.prepare("SELECT 1;  -- done\n /* x */ ;\n")); },
       "success"},
      {"too few values",
       [](sql::Connection& c) {
         return outcome(c.execute("INSERT INTO t (n, s) VALUES (?1, ?2)", {1}));
       },
       usage(Usage::kParameterCount)},
      {"too many values",
       [](sql::Connection& c) {
         return outcome(c.execute("DELETE FROM t WHERE n = ?1", {std::int64_t{1}, "x"}));
       },
       usage(Usage::kParameterCount)},
      {"no values for a parameter",
       [](sql::Connection& c) { return outcome(c.query_int64("SELECT ?1")); },
       usage(Usage::kParameterCount)},
      {"a row from a statement run for its effect",
       [](sql::Connection& c) { return outcome(c.execute("SELECT n FROM t")); },
       usage(Usage::kRowFromEffect)},
      {"text read as integer",
       [](sql::Connection& c) { return outcome(c.query_int64("SELECT s FROM t")); },
       usage(Usage::kColumnType)},
      {"NULL read as integer",
       [](sql::Connection& c) { return outcome(c.query_int64("SELECT NULL")); },
       usage(Usage::kColumnType)},
      {"integer read as text",
       [](sql::Connection& c) {
         auto stmt = value_or_fail(c.prepare("SELECT n FROM t"));
         value_or_fail(stmt.bind({}));
         value_or_fail(stmt.step());
         return outcome(stmt.column_text(0));
       },
       usage(Usage::kColumnType)},
      {"column out of range",
       [](sql::Connection& c) {
         auto stmt = value_or_fail(c.prepare("SELECT n FROM t"));
         value_or_fail(stmt.bind({}));
         value_or_fail(stmt.step());
         return outcome(stmt.column_int64(1));
       },
       usage(Usage::kColumnType)},
      {"no row where one was expected",
       [](sql::Connection& c) { return outcome(c.query_int64("SELECT n FROM t WHERE n = 0")); },
       usage(Usage::kNoRow)},
      {"path not valid Unicode",
       [this](sql::Connection&) {
         return outcome(sql::Connection::open(scratch_.path() / not_unicode_name(), kRawOpenFlags));
       },
       usage(Usage::kPathNotText)},
      {"path holding NUL",
       [this](sql::Connection&) {
         return outcome(
             sql::Connection::open(scratch_.path() / std::string("a\0b.db", 6), kRawOpenFlags));
       },
       usage(Usage::kPathNotText)},
  };
  for (const Row& row : rows) EXPECT_EQ(row.run(*conn_), row.expected) << row.what;

  // None of the refused statements ran.
  EXPECT_EQ(value_or_fail(conn_->query_int64("SELECT COUNT(*) FROM t")), 1);
  EXPECT_FALSE(fs::exists(scratch_.path() / not_unicode_name()));
}

TEST_F(SpoolSqlLayer, SqliteFailuresKeepPrimaryAndExtendedCodeAndMessage) {
  auto missing = conn_->execute("INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(missing);
  const auto* failure = std::get_if<spool::SqliteFailure>(&missing.error());
  ASSERT_NE(failure, nullptr) << diagnostic(missing.error());
  EXPECT_EQ(failure->primary_code, SQLITE_ERROR);
  EXPECT_NE(failure->message.find("no such table"), std::string::npos) << failure->message;

  auto null_text = conn_->execute("INSERT INTO t (n, s) VALUES (?1, NULL)", {std::int64_t{1}});
  ASSERT_FALSE(null_text);
  failure = std::get_if<spool::SqliteFailure>(&null_text.error());
  ASSERT_NE(failure, nullptr) << diagnostic(null_text.error());
  EXPECT_EQ(failure->primary_code, SQLITE_CONSTRAINT);
  EXPECT_EQ(failure->extended_code, SQLITE_CONSTRAINT_NOTNULL);
  EXPECT_NE(failure->message.find("NOT NULL"), std::string::npos) << failure->message;

  // SpoolError keeps the kind and the codes as they were.
  const SpoolError error = spool::spool_error(null_text.error());
  ASSERT_NE(error.as<spool::SqliteFailure>(), nullptr);
  EXPECT_EQ(error.as<spool::SqliteFailure>()->extended_code, SQLITE_CONSTRAINT_NOTNULL);
}

TEST_F(SpoolSqlLayer, BoundTextsKeepEmbeddedNulAndEmptyIsNotNull) {
  const std::string with_nul("a\0b", 3);
  value_or_fail(
      conn_->execute("INSERT INTO t (n, s) VALUES (?1, ?2)", {std::int64_t{1}, with_nul}));
  value_or_fail(conn_->execute("INSERT INTO t (n, s) VALUES (?1, ?2)", {std::int64_t{2}, ""}));
  auto stmt = value_or_fail(conn_->prepare("SELECT s FROM t WHERE n = ?1"));
  value_or_fail(stmt.bind({std::int64_t{1}}));
  ASSERT_TRUE(value_or_fail(stmt.step()));
  EXPECT_EQ(value_or_fail(stmt.column_text(0)), with_nul);
  // Rebinding resets the statement: it can run again without a manual reset.
  value_or_fail(stmt.bind({std::int64_t{2}}));
  ASSERT_TRUE(value_or_fail(stmt.step()));
  EXPECT_EQ(value_or_fail(stmt.column_text(0)), "");
}

TEST_F(SpoolSqlLayer, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = value_or_fail(sql::Transaction::begin_immediate(*conn_));
    value_or_fail(conn_->execute("DELETE FROM t"));
  }
  EXPECT_EQ(value_or_fail(conn_->query_int64("SELECT COUNT(*) FROM t")), 1);
  EXPECT_TRUE(sqlite3_get_autocommit(conn_->handle()));
  {
    auto tx = value_or_fail(sql::Transaction::begin_immediate(*conn_));
    value_or_fail(conn_->execute("DELETE FROM t"));
    value_or_fail(tx.commit());
  }
  EXPECT_EQ(value_or_fail(conn_->query_int64("SELECT COUNT(*) FROM t")), 0);
}

TEST_F(SpoolSqlLayer, SecondWriterWaitsForBusyTimeoutThenFailsBusy) {
  auto other = value_or_fail(sql::Connection::open(scratch_.path() / "t.db", kRawOpenFlags));
  value_or_fail(other.set_busy_timeout(50));
  auto tx = value_or_fail(sql::Transaction::begin_immediate(*conn_));
  auto second = sql::Transaction::begin_immediate(other);
  ASSERT_FALSE(second);
  const auto* failure = std::get_if<spool::SqliteFailure>(&second.error());
  ASSERT_NE(failure, nullptr) << diagnostic(second.error());
  EXPECT_EQ(failure->primary_code, SQLITE_BUSY);
}

}  // namespace
