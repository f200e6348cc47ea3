// A child process for the spool lock tests: a writer that takes its turn and
// then never finishes.
//
//   spool_lock_holder BASE AGENT
//     Opens the store, waits for the writer lock, opens a write transaction
//     ("BEGIN IMMEDIATE") and inserts the row ("holder", "uncommitted"), then
//     prints "holding" on standard output and sleeps until it is killed. The
//     parent kills or stops it to play a writer that dies or hangs in the
//     middle of its transaction.
//
// Exit status: 1 usage; 2 a spool or SQL call failed (standard error says
// which). It never ends on its own otherwise.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "qev/common/internal/spool_lock.hpp"
#include "qev/common/internal/spool_store.hpp"
#include "qev/common/internal/sql.hpp"
#include "qev/common/spool.hpp"
#include "qev/platform/clock.hpp"
#include "qev/platform/internal/path.hpp"
#include "selfcheck/platform/process.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  namespace spool = qev::common::spool;
  // UTF-8 on both targets: main's narrow argv is in the ANSI code page on
  // Windows.
  const auto args = qev::selfcheck::platform::utf8_arguments(argc, argv);
  if (!args || args->size() != 2) {
    std::cerr << "usage: spool_lock_holder BASE AGENT\n";
    return 1;
  }
  const fs::path base = qev::platform::path_from_utf8((*args)[0]).value();
  const std::string& agent = (*args)[1];
  auto conn = spool::open_spool(agent, base);
  if (!conn) {
    std::cerr << "open: " << conn.error() << std::endl;
    return 2;
  }
  auto turn = spool::WriterTurn::wait(base / qev::platform::path_from_utf8(agent).value(),
                                      qev::platform::monotonic_now() + std::chrono::seconds(30));
  if (!turn || !turn->held()) {
    std::cerr << "writer lock not taken" << std::endl;
    return 2;
  }
  auto tx = qev::common::sql::Transaction::begin_immediate(*conn);
  if (!tx) {
    std::cerr << "begin: " << qev::common::sql::diagnostic(tx.error()) << std::endl;
    return 2;
  }
  if (auto r = conn->execute(
          "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4)",
          {std::string_view("holder"), std::string_view("uncommitted"), spool::unix_now(),
           std::int64_t{0}});
      !r) {
    std::cerr << "insert: " << qev::common::sql::diagnostic(r.error()) << std::endl;
    return 2;
  }
  std::cout << "holding" << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
