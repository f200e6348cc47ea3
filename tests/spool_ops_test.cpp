// Spool operations at their edges: empty stores, lifetimes, deferred rows,
// refused identifiers, failed drains, and query plans that stay off the
// history of delivered rows.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "qev/common/internal/spool_sql.hpp"
#include "qev/common/internal/spool_store.hpp"
#include "qev/common/spool.hpp"
#include "qev/platform/internal/env.hpp"
#include "selfcheck/case_guards.hpp"
#include "spool_test_support.hpp"

namespace {

using test_support::value_or_fail;

namespace fs = std::filesystem;
namespace spool = qev::common::spool;
namespace sql = qev::common::sql;

class SpoolOps : public ::testing::Test {
 protected:
  const fs::path& base() const { return scratch_.path(); }
  static constexpr const char* kAgent = "agent";

  sql::Connection open() { return value_or_fail(spool::open_spool(kAgent, base())); }

  // A row with every column chosen by the test.
  void insert(sql::Connection& conn, std::string_view from_id, std::string_view body,
              std::int64_t created_at, std::int64_t ttl_seconds, std::int64_t deferred = 0,
              std::int64_t delivered = 0) {
    value_or_fail(conn.execute(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {from_id, body, created_at, ttl_seconds, delivered, deferred}));
  }

  std::int64_t rows_in_table() {
    auto conn = open();
    return value_or_fail(conn.query_int64("SELECT COUNT(*) FROM messages"));
  }

  std::vector<std::int64_t> delivered_flags() {
    auto conn = open();
    auto stmt = value_or_fail(conn.prepare("SELECT delivered FROM messages ORDER BY id"));
    value_or_fail(stmt.bind({}));
    std::vector<std::int64_t> flags;
    while (value_or_fail(stmt.step())) flags.push_back(value_or_fail(stmt.column_int64(0)));
    return flags;
  }

  qev::case_guards::ScratchDir scratch_;
};

TEST(SpoolDeliveryText, ReplyHeaderOnlyWithASender) {
  EXPECT_EQ(spool::delivery_text("alice", "normal"), "__REPLY_TO__:alice\nnormal");
  EXPECT_EQ(spool::delivery_text("alice", "normal").size(), 25u);
  EXPECT_EQ(spool::delivery_text("", "just the body"), "just the body");
  EXPECT_EQ(spool::delivery_text("bob", ""), "__REPLY_TO__:bob\n");
}

TEST_F(SpoolOps, EmptyStoreGivesEmptyResults) {
  EXPECT_EQ(value_or_fail(spool::pending_count(kAgent, base())), 0);
  EXPECT_EQ(value_or_fail(spool::pending_count_non_deferred(kAgent, base())), 0);
  EXPECT_TRUE(value_or_fail(spool::peek_all(kAgent, base())).empty());
  EXPECT_TRUE(value_or_fail(spool::drain_all(kAgent, base())).empty());
  EXPECT_TRUE(value_or_fail(spool::drain_non_deferred(kAgent, base())).empty());
  EXPECT_EQ(value_or_fail(spool::drain_one(kAgent, base())), std::nullopt);
}

TEST_F(SpoolOps, EmptySenderIsHandedOutAsBodyAlone) {
  {
    auto conn = open();
    insert(conn, "", "no reply possible", spool::unix_now(), 0);
    insert(conn, "carol", "reply to me", spool::unix_now(), 0);
  }
  EXPECT_EQ(value_or_fail(spool::drain_all(kAgent, base())),
            (std::vector<std::string>{"no reply possible", "__REPLY_TO__:carol\nreply to me"}));
}

TEST_F(SpoolOps, RowExpiringThisSecondIsStillLive) {
  // The operations read the clock themselves; retry when the second changes
  // between our reading and theirs, since the boundary is then not tested.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string agent = "edge" + std::to_string(attempt);
    const std::int64_t now = spool::unix_now();
    {
      auto conn = value_or_fail(spool::open_spool(agent, base()));
      insert(conn, "a", "edge", now - 30, 30);
    }
    const auto count = value_or_fail(spool::pending_count(agent, base()));
    const auto texts = value_or_fail(spool::drain_all(agent, base()));
    if (spool::unix_now() != now) continue;
    EXPECT_EQ(count, 1);
    EXPECT_EQ(texts, std::vector<std::string>{"__REPLY_TO__:a\nedge"});
    return;
  }
  FAIL() << "the clock kept changing second during every attempt";
}

TEST_F(SpoolOps, ExpiredRowsAreNotCountedAndThePeekDeletesThem) {
  const std::int64_t now = spool::unix_now();
  {
    auto conn = open();
    insert(conn, "a", "ended a second ago", now - 31, 30);
    insert(conn, "a", "delivered and ended", now - 100, 10, 0, 1);
    insert(conn, "a", "never expires", 0, -5);
    insert(conn, "a", "no lifetime", 0, 0);
  }
  EXPECT_EQ(value_or_fail(spool::pending_count(kAgent, base())), 2);
  EXPECT_EQ(value_or_fail(spool::pending_count_non_deferred(kAgent, base())), 2);
  EXPECT_EQ(rows_in_table(), 4) << "counts never purge";

  auto rows = value_or_fail(spool::peek_all(kAgent, base()));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].body, "never expires");
  EXPECT_EQ(rows[0].created_at, 0);
  EXPECT_EQ(rows[1].body, "no lifetime");
  EXPECT_EQ(rows_in_table(), 2) << "expired rows go, delivered or not";
}

TEST_F(SpoolOps, DrainOneHandsOutADeferredRow) {
  {
    auto conn = open();
    insert(conn, "dave", "held back", spool::unix_now(), 0, /*deferred=*/1);
  }
  EXPECT_EQ(value_or_fail(spool::pending_count_non_deferred(kAgent, base())), 0);
  EXPECT_EQ(value_or_fail(spool::drain_one(kAgent, base())),
            std::optional<std::string>("__REPLY_TO__:dave\nheld back"));
  EXPECT_EQ(value_or_fail(spool::drain_one(kAgent, base())), std::nullopt);
}

TEST_F(SpoolOps, MarkDeliveredWithEmptyListCreatesNothing) {
  value_or_fail(spool::mark_delivered("never-opened", {}, base()));
  EXPECT_FALSE(fs::exists(base() / "never-opened"));
}

TEST_F(SpoolOps, MarkDeliveredIgnoresUnknownAndRepeatedIds) {
  {
    auto conn = open();
    insert(conn, "a", "one", spool::unix_now(), 0);
    insert(conn, "b", "two", spool::unix_now(), 0);
  }
  value_or_fail(spool::mark_delivered(kAgent, {999, -1, 999}, base()));
  EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{0, 0}));

  const auto first = value_or_fail(spool::peek_all(kAgent, base())).at(0).id;
  value_or_fail(spool::mark_delivered(kAgent, {first, first, 12345}, base()));
  EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 0}));
}

TEST_F(SpoolOps, EnqueueLeavesMarkerOnlyWhereTheAgentDirectoryExists) {
  std::lock_guard lock(qev::case_guards::ENV_LOCK);
  qev::case_guards::EnvSnapshot env(qev::case_guards::HOME_VARS);
  qev::case_guards::ScratchDir home;
  ASSERT_TRUE(qev::platform::set_env("QEV_HOME", home.path().string()));

  value_or_fail(spool::spool_message("no-dir", "alice", "stored anyway", base()));
  EXPECT_EQ(value_or_fail(spool::pending_count("no-dir", base())), 1);
  EXPECT_FALSE(fs::exists(home.path() / "zibery" / "no-dir"));

  fs::create_directories(home.path() / "zibery" / "has-dir");
  value_or_fail(spool::spool_message_deferred("has-dir", "alice", "stored", base()));
  EXPECT_TRUE(fs::is_regular_file(home.path() / "zibery" / "has-dir" / ".has-messages"));
}

TEST_F(SpoolOps, HostileIdentifiersAreRefusedByEveryOperationBeforeTouchingFiles) {
  const fs::path where = base() / "stores";
  using Op = std::function<std::optional<spool::SpoolError>(std::string_view)>;
  auto error_of = [](const auto& result) -> std::optional<spool::SpoolError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const std::vector<std::pair<const char*, Op>> ops = {
      {"open_spool", [&](std::string_view id) { return error_of(spool::open_spool(id, where)); }},
      {"spool_message",
       [&](std::string_view id) { return error_of(spool::spool_message(id, "a", "b", where)); }},
      {"spool_message_deferred",
       [&](std::string_view id) {
         return error_of(spool::spool_message_deferred(id, "a", "b", where));
       }},
      {"pending_count",
       [&](std::string_view id) { return error_of(spool::pending_count(id, where)); }},
      {"pending_count_non_deferred",
       [&](std::string_view id) { return error_of(spool::pending_count_non_deferred(id, where)); }},
      {"peek_all", [&](std::string_view id) { return error_of(spool::peek_all(id, where)); }},
      {"drain_all", [&](std::string_view id) { return error_of(spool::drain_all(id, where)); }},
      {"drain_non_deferred",
       [&](std::string_view id) { return error_of(spool::drain_non_deferred(id, where)); }},
      {"drain_one", [&](std::string_view id) { return error_of(spool::drain_one(id, where)); }},
      {"mark_delivered",
       [&](std::string_view id) { return error_of(spool::mark_delivered(id, {1}, where)); }},
      {"mark_delivered (empty list)",
       [&](std::string_view id) { return error_of(spool::mark_delivered(id, {}, where)); }},
  };
  const std::vector<std::string> hostile = {"",
                                            "../x",
                                            "a/b",
                                            "a\\b",
                                            "a.b",
                                            "..",
                                            ".",
                                            "/abs",
                                            "a b",
                                            std::string("a\0b", 3),
                                            std::string(65, 'x')};

  for (const auto& [name, op] : ops) {
    for (const std::string& id : hostile) {
      const auto error = op(id);
      ASSERT_TRUE(error.has_value()) << name << " accepted " << ::testing::PrintToString(id);
      const auto* rejected = error->as<qev::common::id_validate::Rejected>();
      ASSERT_NE(rejected, nullptr) << name << ": " << *error;
      EXPECT_EQ(rejected->id, id) << name;
    }
  }
  EXPECT_FALSE(fs::exists(where));
  EXPECT_TRUE(fs::is_empty(base()));
}

TEST_F(SpoolOps, BaseWithANulByteIsRefusedByEveryOperationBeforeTouchingFiles) {
  // The system would read the path only up to the NUL, i.e. as base()/"stores".
  const fs::path where = base() / std::string("stores\0tail", 11);
  using Op = std::function<std::optional<spool::SpoolError>()>;
  auto error_of = [](const auto& result) -> std::optional<spool::SpoolError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const std::vector<std::pair<const char*, Op>> ops = {
      {"open_spool", [&] { return error_of(spool::open_spool(kAgent, where)); }},
      {"spool_message", [&] { return error_of(spool::spool_message(kAgent, "a", "b", where)); }},
      {"spool_message_deferred",
       [&] { return error_of(spool::spool_message_deferred(kAgent, "a", "b", where)); }},
      {"pending_count", [&] { return error_of(spool::pending_count(kAgent, where)); }},
      {"pending_count_non_deferred",
       [&] { return error_of(spool::pending_count_non_deferred(kAgent, where)); }},
      {"peek_all", [&] { return error_of(spool::peek_all(kAgent, where)); }},
      {"drain_all", [&] { return error_of(spool::drain_all(kAgent, where)); }},
      {"drain_non_deferred", [&] { return error_of(spool::drain_non_deferred(kAgent, where)); }},
      {"drain_one", [&] { return error_of(spool::drain_one(kAgent, where)); }},
      {"mark_delivered", [&] { return error_of(spool::mark_delivered(kAgent, {1}, where)); }},
      {"mark_delivered (empty list)",
       [&] { return error_of(spool::mark_delivered(kAgent, {}, where)); }},
  };
  for (const auto& [name, op] : ops) {
    const auto error = op();
    ASSERT_TRUE(error.has_value()) << name << " accepted the base";
    const auto* invalid = error->as<spool::InvalidBase>();
    ASSERT_NE(invalid, nullptr) << name << ": " << *error;
    EXPECT_EQ(invalid->base, where) << name;
    EXPECT_NE(diagnostic(*error).find("stores\\0tail\": it holds a NUL byte"), std::string::npos)
        << diagnostic(*error);
  }
  EXPECT_TRUE(fs::is_empty(base()));
}

TEST_F(SpoolOps, FailedMarkLeavesEveryRowPending) {
  struct Row {
    const char* what;
    std::function<bool()> fails;
  };
  const std::vector<Row> rows = {
      {"drain_all", [&] { return !spool::drain_all(kAgent, base()); }},
      {"drain_non_deferred", [&] { return !spool::drain_non_deferred(kAgent, base()); }},
      {"mark_delivered",
       [&] {
         return !spool::mark_delivered(kAgent, {1, 2, 3}, base());
       }},
  };
  {
    auto conn = open();
    for (const char* body : {"one", "two", "three"}) insert(conn, "a", body, spool::unix_now(), 0);
    // Marking the second row aborts its statement, after the first is marked.
    value_or_fail(
        conn.execute("CREATE TRIGGER refuse_second BEFORE UPDATE OF delivered ON messages "
                     "WHEN OLD.id = 2 BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  for (const Row& row : rows) {
    EXPECT_TRUE(row.fails()) << row.what;
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{0, 0, 0})) << row.what;
  }
  auto failure = spool::drain_all(kAgent, base());
  ASSERT_FALSE(failure);
  const auto* sqlite = failure.error().as<spool::SqliteFailure>();
  ASSERT_NE(sqlite, nullptr) << failure.error();
  EXPECT_EQ(sqlite->extended_code, SQLITE_CONSTRAINT_TRIGGER);
  EXPECT_NE(sqlite->message.find("refused"), std::string::npos);
}

// Every query the operations run must reach its rows through an index, so its
// cost follows the pending (or expiring) rows and not the delivered history.
TEST_F(SpoolOps, QueriesUseIndexesNotTableScans) {
  namespace text = spool::sql_text;
  const std::vector<std::pair<const char*, std::string_view>> queries = {
      {"pending_count", text::COUNT_PENDING},
      {"pending_count_non_deferred", text::COUNT_PENDING_NON_DEFERRED},
      {"peek_all", text::SELECT_PEEK},
      {"drain_all", text::SELECT_DRAIN_ALL},
      {"drain_non_deferred", text::SELECT_DRAIN_NON_DEFERRED},
      {"drain_one", text::SELECT_DRAIN_ONE},
      {"purge_expired", text::PURGE_EXPIRED},
      {"mark", text::MARK_DELIVERED},
  };
  auto conn = open();
  for (const auto& [name, query] : queries) {
    auto plan = value_or_fail(conn.prepare("EXPLAIN QUERY PLAN " + std::string(query)));
    // Every query has at most ?1; bind it when present.
    const bool has_param = query.find("?1") != std::string_view::npos;
    value_or_fail(has_param ? plan.bind({std::int64_t{0}}) : plan.bind({}));
    std::string details;
    while (value_or_fail(plan.step())) {
      const std::string detail = value_or_fail(plan.column_text(3));
      details += detail + "; ";
      if (detail.find("messages") != std::string::npos) {
        EXPECT_NE(detail.find(" USING "), std::string::npos) << name << ": " << detail;
      }
      EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << name << ": " << detail;
    }
    EXPECT_FALSE(details.empty()) << name;
    std::cout << "[ plan     ] " << name << ": " << details << "\n";
  }
}

}  // namespace
