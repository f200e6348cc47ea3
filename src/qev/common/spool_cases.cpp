#include "qev/common/spool_cases.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "qev/common/internal/spool_store.hpp"
#include "qev/common/spool.hpp"
#include "qev/platform/internal/env.hpp"
#include "qev/platform/internal/path.hpp"
#include "selfcheck/harness/check.hpp"

namespace qev::common::spool::tests {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInsertRaw =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kInsertRawDeferred =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 1)";

// Column 0 of every row of `query`, read as integers.
std::vector<std::int64_t> query_int64_column(sql::Connection& conn, std::string_view query) {
  auto stmt = CASE_MUST(conn.prepare(query));
  CASE_MUST(stmt.bind({}));
  std::vector<std::int64_t> values;
  while (CASE_MUST(stmt.step())) values.push_back(CASE_MUST(stmt.column_int64(0)));
  return values;
}

// Two plain rows, ("alice", "first") and ("bob", "second"); the connection is
// closed before returning.
void insert_first_and_second(const SpoolFixture& fx) {
  auto conn = CASE_MUST(open_spool(fx.agent_id(), fx.base()));
  insert_raw(conn, "alice", "first");
  insert_raw(conn, "bob", "second");
}

// An enqueue also writes the agent's pending-messages marker under the suite
// home. Cases that enqueue point the home into their own scratch directory so
// they neither depend on nor write to the real one; that changes the
// environment, so they hold ENV_LOCK and restore it afterwards.
void use_scratch_home(const SpoolFixture& fx) {
  CASE_MUST(platform::set_env("QEV_HOME", platform::path_to_utf8(fx.base() / "home").value()));
}

}  // namespace

SpoolFixture::SpoolFixture() {
  std::error_code ec;
  fs::create_directory(scratch_.path() / agent_id_, ec);
  if (ec)
    harness::fail("cannot create " + platform::path_to_display(scratch_.path() / agent_id_) + ": " +
                  ec.message());
}

SpoolFixture spool_fixture() {
  return SpoolFixture();
}

void insert_raw(sql::Connection& conn, std::string_view from_id, std::string_view body) {
  CASE_MUST(conn.execute(kInsertRaw, {from_id, body, unix_now(), std::int64_t{0}}));
}

void insert_raw_deferred(sql::Connection& conn, std::string_view from_id, std::string_view body) {
  CASE_MUST(conn.execute(kInsertRawDeferred, {from_id, body, unix_now(), std::int64_t{0}}));
}

void test_drain_all_marks_delivered_not_delete() {
  auto fx = spool_fixture();
  insert_first_and_second(fx);

  auto texts = CASE_MUST(drain_all(fx.agent_id(), fx.base()));
  CASE_CHECK_EQ(texts.size(), 2u);

  auto conn = CASE_MUST(open_spool(fx.agent_id(), fx.base()));
  CASE_CHECK_EQ(CASE_MUST(conn.query_int64("SELECT COUNT(*) FROM messages")), 2,
                "rows should be retained, not deleted");
  CASE_CHECK_EQ(CASE_MUST(conn.query_int64("SELECT COUNT(*) FROM messages WHERE delivered = 1")), 2,
                "all rows should be marked delivered");
}

void test_drain_all_skips_already_delivered() {
  auto fx = spool_fixture();
  insert_first_and_second(fx);

  CASE_CHECK_EQ(CASE_MUST(drain_all(fx.agent_id(), fx.base())).size(), 2u);
  CASE_CHECK_EQ(CASE_MUST(drain_all(fx.agent_id(), fx.base())).size(), 0u,
                "already-delivered messages should be skipped");
}

void test_drain_all_still_returns_deferred() {
  auto fx = spool_fixture();
  {
    auto conn = CASE_MUST(open_spool(fx.agent_id(), fx.base()));
    insert_raw_deferred(conn, "a", "deferred-body");
    insert_raw(conn, "b", "normal-body");
  }

  auto texts = CASE_MUST(drain_all(fx.agent_id(), fx.base()));
  CASE_CHECK_EQ(texts.size(), 2u, "drain_all must remain unfiltered (hook-path semantics)");
  CASE_CHECK(texts[0].find("deferred-body") != std::string::npos);
  CASE_CHECK(texts[1].find("normal-body") != std::string::npos);
}

void test_drain_non_deferred_empty_when_only_deferred() {
  auto fx = spool_fixture();
  {
    auto conn = CASE_MUST(open_spool(fx.agent_id(), fx.base()));
    insert_raw_deferred(conn, "a", "d1");
    insert_raw_deferred(conn, "b", "d2");
  }

  auto texts = CASE_MUST(drain_non_deferred(fx.agent_id(), fx.base()));
  CASE_CHECK(texts.empty(), "deferred-only spool should drain empty");

  auto conn = CASE_MUST(open_spool(fx.agent_id(), fx.base()));
  CASE_CHECK_EQ(CASE_MUST(conn.query_int64("SELECT COUNT(*) FROM messages WHERE delivered = 0")), 2,
                "deferred rows must remain undelivered");
}

void test_drain_non_deferred_skips_deferred_rows() {
  auto fx = spool_fixture();
  {
    auto conn = CASE_MUST(open_spool(fx.agent_id(), fx.base()));
    insert_raw(conn, "alice", "normal");
    insert_raw_deferred(conn, "bob", "deferred");
  }

  auto texts = CASE_MUST(drain_non_deferred(fx.agent_id(), fx.base()));
  CASE_CHECK_EQ(texts.size(), 1u, "only non-deferred row should drain");
  CASE_CHECK_EQ(texts[0], std::string("__REPLY_TO__:alice\nnormal"));

  auto rows = CASE_MUST(peek_all(fx.agent_id(), fx.base()));
  CASE_CHECK_EQ(rows.size(), 1u, "deferred row should remain undelivered");
  CASE_CHECK_EQ(rows[0].body, std::string("deferred"));
}

void test_drain_one_marks_delivered() {
  auto fx = spool_fixture();
  insert_first_and_second(fx);

  auto text = CASE_MUST(drain_one(fx.agent_id(), fx.base()));
  CASE_CHECK(text.has_value());

  auto conn = CASE_MUST(open_spool(fx.agent_id(), fx.base()));
  CASE_CHECK_EQ(query_int64_column(conn, "SELECT delivered FROM messages ORDER BY id ASC"),
                (std::vector<std::int64_t>{1, 0}));
}

void test_mark_delivered_empty_noop() {
  auto fx = spool_fixture();
  {
    auto conn = CASE_MUST(open_spool(fx.agent_id(), fx.base()));
    insert_raw(conn, "alice", "hello");
  }

  CASE_MUST(mark_delivered(fx.agent_id(), {}, fx.base()));
  CASE_CHECK_EQ(CASE_MUST(peek_all(fx.agent_id(), fx.base())).size(), 1u);
}

void test_mark_delivered_excludes_from_peek() {
  auto fx = spool_fixture();
  insert_first_and_second(fx);

  auto before = CASE_MUST(peek_all(fx.agent_id(), fx.base()));
  CASE_CHECK_EQ(before.size(), 2u);
  CASE_MUST(mark_delivered(fx.agent_id(), {before[0].id}, fx.base()));
  auto after = CASE_MUST(peek_all(fx.agent_id(), fx.base()));
  CASE_CHECK_EQ(after.size(), 1u);
  CASE_CHECK_EQ(after[0].from_id, std::string("bob"));
}

void test_peek_all_is_nondestructive() {
  auto fx = spool_fixture();
  {
    auto conn = CASE_MUST(open_spool(fx.agent_id(), fx.base()));
    insert_raw(conn, "alice", "hello");
  }

  auto first = CASE_MUST(peek_all(fx.agent_id(), fx.base()));
  auto second = CASE_MUST(peek_all(fx.agent_id(), fx.base()));
  CASE_CHECK_EQ(first.size(), second.size());
  CASE_CHECK(!first.empty());
  CASE_CHECK_EQ(first[0].id, second[0].id);
  CASE_CHECK_EQ(first[0].body, second[0].body);
}

void test_peek_all_returns_undelivered() {
  auto fx = spool_fixture();
  {
    auto conn = CASE_MUST(open_spool(fx.agent_id(), fx.base()));
    insert_raw(conn, "alice", "hello");
    insert_raw(conn, "bob", "world");
  }

  auto rows = CASE_MUST(peek_all(fx.agent_id(), fx.base()));
  CASE_CHECK_EQ(rows.size(), 2u);
  CASE_CHECK_EQ(rows[0].from_id, std::string("alice"));
  CASE_CHECK_EQ(rows[0].body, std::string("hello"));
  CASE_CHECK_EQ(rows[1].from_id, std::string("bob"));
  CASE_CHECK_EQ(rows[1].body, std::string("world"));
  CASE_CHECK(rows[0].id < rows[1].id, "IDs should be ascending");
}

void test_pending_count_excludes_delivered() {
  auto fx = spool_fixture();
  {
    auto conn = CASE_MUST(open_spool(fx.agent_id(), fx.base()));
    insert_raw(conn, "a", "1");
    insert_raw(conn, "b", "2");
    insert_raw(conn, "c", "3");
    // The case's connection stays open across this count on purpose.
    CASE_CHECK_EQ(CASE_MUST(pending_count(fx.agent_id(), fx.base())), 3);
    CASE_MUST(conn.execute("UPDATE messages SET delivered = 1 WHERE id = 1"));
  }
  CASE_CHECK_EQ(CASE_MUST(pending_count(fx.agent_id(), fx.base())), 2);
}

void test_pending_count_non_deferred_ignores_deferred() {
  auto fx = spool_fixture();
  {
    auto conn = CASE_MUST(open_spool(fx.agent_id(), fx.base()));
    insert_raw_deferred(conn, "a", "d1");
    insert_raw_deferred(conn, "b", "d2");
    insert_raw(conn, "c", "normal");
  }

  CASE_CHECK_EQ(CASE_MUST(pending_count_non_deferred(fx.agent_id(), fx.base())), 1,
                "pending_count_non_deferred should count only deferred=0 rows");
  CASE_CHECK_EQ(CASE_MUST(pending_count(fx.agent_id(), fx.base())), 3,
                "pending_count (existing) should count all rows regardless of deferred flag");
}

void test_schema_migration_adds_deferred_column_idempotent() {
  auto fx = spool_fixture();
  { auto first = CASE_MUST(open_spool(fx.agent_id(), fx.base())); }

  auto conn = CASE_MUST(open_spool(fx.agent_id(), fx.base()));
  CASE_MUST(conn.execute(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {"test", "migration ok", unix_now(), std::int64_t{0}, std::int64_t{0}, std::int64_t{1}}));
  CASE_CHECK_EQ(
      CASE_MUST(conn.query_int64("SELECT deferred FROM messages WHERE body = 'migration ok'")), 1);
}

void test_schema_migration_idempotent() {
  auto fx = spool_fixture();
  { auto first = CASE_MUST(open_spool(fx.agent_id(), fx.base())); }

  auto conn = CASE_MUST(open_spool(fx.agent_id(), fx.base()));
  CASE_MUST(
      conn.execute("INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
                   "VALUES (?1, ?2, ?3, ?4, ?5)",
                   {"test", "migration ok", unix_now(), std::int64_t{0}, std::int64_t{0}}));
}

void test_spool_message_default_not_deferred() {
  std::lock_guard lock(case_guards::ENV_LOCK);
  case_guards::EnvSnapshot env(case_guards::HOME_VARS);
  auto fx = spool_fixture();
  use_scratch_home(fx);
  CASE_MUST(spool_message("test-perch", "alice", "normal body", fx.base()));

  auto conn = CASE_MUST(open_spool(fx.agent_id(), fx.base()));
  CASE_CHECK_EQ(
      CASE_MUST(conn.query_int64("SELECT deferred FROM messages WHERE body = 'normal body'")), 0,
      "spool_message should default to deferred=0");
}

void test_spool_message_deferred_sets_flag() {
  std::lock_guard lock(case_guards::ENV_LOCK);
  case_guards::EnvSnapshot env(case_guards::HOME_VARS);
  auto fx = spool_fixture();
  use_scratch_home(fx);
  CASE_MUST(spool_message_deferred("test-perch", "alice", "deferred body", fx.base()));

  auto conn = CASE_MUST(open_spool(fx.agent_id(), fx.base()));
  CASE_CHECK_EQ(
      CASE_MUST(conn.query_int64("SELECT deferred FROM messages WHERE body = 'deferred body'")), 1,
      "spool_message_deferred should set deferred=1");
}

}  // namespace qev::common::spool::tests
