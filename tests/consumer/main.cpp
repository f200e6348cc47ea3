// Queues one message in a spool under a fresh directory, drains it again and
// checks the delivery text (run with QEV_HOME set, since queuing also leaves
// the agent's pending-messages marker under the suite home): enough to prove
// the installed headers, the library, its platform layer and SQLite link and
// work together. Built with QEV_CONSUMER_USES_SQLITE it also reads the store
// with SQLite itself, through the package's copy of SQLite.
//
// The program has namespaces of its own with the names a real program often
// uses, declared before the library's headers: the library's names all live
// in `qev`, so neither side's names collide.
#include <cstdio>
#include <filesystem>
#include <string>

namespace common {
inline int answer() {
  return 42;
}
}  // namespace common
namespace platform {
struct Clock {};
}  // namespace platform
namespace live {
inline constexpr bool on = true;
}  // namespace live
namespace zib {
using Name = std::string;
}  // namespace zib
namespace sql {
struct Connection {};
}  // namespace sql

#include <qev/common/id_validate.hpp>
#include <qev/common/spool.hpp>
#include <qev/live/wrapper/wrapper.hpp>
#include <qev/zib/poll.hpp>

#ifdef QEV_CONSUMER_USES_SQLITE
#include <sqlite3.h>

#include <cstring>

// The store's rows as the consumer's own connection counts them; -1 when
// that fails. The header is the one of the copy linked (the same source id),
// and that copy is the library's own (built without extension loading).
static int rows_seen_directly(const std::filesystem::path& db) {
  if (std::strcmp(sqlite3_sourceid(), SQLITE_SOURCE_ID) != 0) return -1;
  if (sqlite3_compileoption_used("SQLITE_OMIT_LOAD_EXTENSION") != 1) return -1;
  sqlite3* conn = nullptr;
  int rows = -1;
  if (sqlite3_open_v2(db.string().c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT COUNT(*) FROM messages", -1, &stmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      rows = sqlite3_column_int(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(conn);
  return rows;
}
#endif

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qev_consumer DIRECTORY\n");
    return 2;
  }
  [[maybe_unused]] platform::Clock own_clock;
  [[maybe_unused]] sql::Connection own_connection;
  if (common::answer() != 42 || !live::on || zib::Name("x") != "x") return 1;

  const std::filesystem::path base = argv[1];
  if (!qev::common::id_validate::validate_id("consumer")) return 1;
  if (!qev::common::spool::spool_message("consumer", "alice", "hello", base)) {
    std::fprintf(stderr, "spool_message failed\n");
    return 1;
  }
#ifdef QEV_CONSUMER_USES_SQLITE
  if (rows_seen_directly(base / "consumer" / "spool.db") != 1) {
    std::fprintf(stderr, "the consumer's own SQLite did not see the queued message\n");
    return 1;
  }
#endif
  auto drained = qev::common::spool::drain_all("consumer", base);
  if (!drained || drained->size() != 1 || (*drained)[0] != "__REPLY_TO__:alice\nhello") {
    std::fprintf(stderr, "drain_all did not return the queued message\n");
    return 1;
  }
#ifdef QEV_CONSUMER_USES_SQLITE
  std::printf("qev consumer using SQLite itself: ok\n");
#else
  std::printf("qev consumer: ok\n");
#endif
  return 0;
}
