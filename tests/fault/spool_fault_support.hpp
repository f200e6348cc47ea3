// What the spool fault tests share: a look at a store's rows, and at whether
// it is sound, through the library's own open.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "qev/common/internal/spool_store.hpp"
#include "qev/common/internal/sql.hpp"
#include "qev/common/spool.hpp"
#include "spool_test_support.hpp"
#include "support/fault/fault.hpp"

namespace fault_support {

namespace fs = std::filesystem;

// The 1-based index (as the fault seam counts calls) of the first `call` on
// the store's log among `calls`; 0 when there is none.
inline std::uint64_t first_on_log(const std::vector<qev::platform::fault::ObservedCall>& calls,
                                  qev::platform::FileCall call) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].call == call && calls[i].path.filename() == "spool.db-wal") return i + 1;
  }
  return 0;
}

// A row as the checks see it.
struct Row {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  bool delivered = false;
  bool deferred = false;
  std::int64_t ttl_seconds = 0;
};

// What a store holds after a run: its rows by id, and what its integrity check
// said ("ok" when sound). `opened` is false, with the reason in `problem`,
// when the library could not open it at all.
struct StoreState {
  bool opened = false;
  std::string problem;
  std::string integrity;
  std::map<std::int64_t, Row> rows;

  // How many rows hold `body`.
  int count(const std::string& body) const {
    int n = 0;
    for (const auto& [id, row] : rows) n += row.body == body ? 1 : 0;
    return n;
  }
  const Row* find(const std::string& body) const {
    for (const auto& [id, row] : rows) {
      if (row.body == body) return &row;
    }
    return nullptr;
  }
};

inline StoreState read_store(std::string_view agent, const fs::path& base) {
  StoreState state;
  auto conn = qev::common::spool::open_spool(agent, base);
  if (!conn) {
    state.problem = qev::common::spool::diagnostic(conn.error());
    return state;
  }
  state.opened = true;
  state.integrity = test_support::integrity(*conn);
  auto stmt = conn->prepare(
      "SELECT id, from_id, body, delivered, deferred, ttl_seconds FROM messages ORDER BY id");
  if (!stmt || !stmt->bind({})) {
    state.problem = "rows could not be read";
    return state;
  }
  for (;;) {
    auto more = stmt->step();
    if (!more) {
      state.problem = qev::common::sql::diagnostic(more.error());
      return state;
    }
    if (!*more) break;
    Row row;
    row.id = stmt->column_int64(0).value_or(-1);
    row.from_id = stmt->column_text(1).value_or("?");
    row.body = stmt->column_text(2).value_or("?");
    row.delivered = stmt->column_int64(3).value_or(-1) != 0;
    row.deferred = stmt->column_int64(4).value_or(-1) != 0;
    row.ttl_seconds = stmt->column_int64(5).value_or(-1);
    state.rows[row.id] = row;
  }
  return state;
}

// Copies the directory `from` to `to`, replacing it.
inline void copy_dir(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::create_directories(to);
  // File by file: copying a directory onto an existing one fails with some
  // standard libraries.
  for (const auto& entry : fs::directory_iterator(from)) {
    if (entry.is_directory()) {
      copy_dir(entry.path(), to / entry.path().filename());
    } else {
      fs::copy_file(entry.path(), to / entry.path().filename(),
                    fs::copy_options::overwrite_existing);
    }
  }
}

}  // namespace fault_support
