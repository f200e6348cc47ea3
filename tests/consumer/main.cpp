// Queues one message in a spool under a fresh directory, drains it again and
// checks the delivery text (run with QEV_HOME set, since queuing also leaves
// the agent's pending-messages marker under the suite home): enough to prove
// the installed headers, the library, its platform layer and SQLite link and
// work together.
//
// The program has namespaces of its own with the names a real program often
// uses, declared before the library's headers: the library's names all live
// in `qev`, so neither side's names collide.
#include <cstdio>
#include <filesystem>
#include <string>

namespace common {
inline int answer() { return 42; }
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
  auto drained = qev::common::spool::drain_all("consumer", base);
  if (!drained || drained->size() != 1 || (*drained)[0] != "__REPLY_TO__:alice\nhello") {
    std::fprintf(stderr, "drain_all did not return the queued message\n");
    return 1;
  }
  std::printf("qev consumer: ok\n");
  return 0;
}
