// Registered cases of common::spool and the routines they share.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "qev/common/internal/sql.hpp"
#include "selfcheck/case_guards.hpp"

namespace qev::common::spool::tests {

// A scratch base directory holding an empty "test-perch" subdirectory, and
// that agent identifier. The directory goes away with the fixture.
class SpoolFixture {
 public:
  SpoolFixture();  // fails the running case when the directory cannot be made

  const std::filesystem::path& base() const { return scratch_.path(); }
  const std::string& agent_id() const { return agent_id_; }

 private:
  case_guards::ScratchDir scratch_;
  std::string agent_id_ = "test-perch";
};

// Every spool case starts here. Returned as a prvalue (no copy or move).
SpoolFixture spool_fixture();

// Store a row from `from_id` with `body`, created now and without a lifetime,
// through the case's own connection; a failed insert fails the case.
void insert_raw(sql::Connection& conn, std::string_view from_id, std::string_view body);
void insert_raw_deferred(sql::Connection& conn, std::string_view from_id, std::string_view body);

void test_drain_all_marks_delivered_not_delete();
void test_drain_all_skips_already_delivered();
void test_drain_all_still_returns_deferred();
void test_drain_non_deferred_empty_when_only_deferred();
void test_drain_non_deferred_skips_deferred_rows();
void test_drain_one_marks_delivered();
void test_mark_delivered_empty_noop();
void test_mark_delivered_excludes_from_peek();
void test_peek_all_is_nondestructive();
void test_peek_all_returns_undelivered();
void test_pending_count_excludes_delivered();
void test_pending_count_non_deferred_ignores_deferred();
void test_schema_migration_adds_deferred_column_idempotent();
void test_schema_migration_idempotent();
void test_spool_message_default_not_deferred();
void test_spool_message_deferred_sets_flag();

}  // namespace qev::common::spool::tests
