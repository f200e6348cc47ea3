// A first program with the qev library: queue messages for an agent, count
// and drain them, and act on each kind of failure a caller can meet. It needs
// nothing but the installed package (see CMakeLists.txt beside it):
//
//   QEV_HOME=/tmp/qev-home ./spool_tour /tmp/qev-spools
//
// The suite home must be known before the first enqueue: QEV_HOME names it,
// and without it the library takes the Windows default (LOCALAPPDATA, then
// USERPROFILE) and throws qev::common::FatalError where neither is set, as on
// Linux. An enqueue creates <home>/zibery/ and leaves the agent's
// pending-messages marker there when the agent's directory exists.
//
// The parts between the README markers are quoted in the README, one after
// the other, and a test compares the two.
#include <cstdio>
#include <fstream>

#include "store_holder.hpp"

// [README begin]
#include <filesystem>
#include <iostream>
#include <string>

#include <qev/common/spool.hpp>  // the spool operations and SpoolError
#include <qev/errors.hpp>        // every error type, and qev::diagnostic()

namespace spool = qev::common::spool;
// [README end]

namespace {

// What a caller does with a failed spool operation: the predicates say which
// failures are worth trying again, which are the caller's own mistake and
// which need the place or the store mended (see spool_error.hpp).
void report_failure(const std::string& what, const spool::SpoolError& error) {
  if (error.outcome_unknown()) {
    // The commit failed and cleaning up after it failed too (the disk keeps
    // failing): the write may still take effect when the store is next
    // opened. An enqueue so reported must not simply be repeated, or the
    // message may be queued twice; look with peek_all() once the disk works.
    // A program cannot bring this about on a sound disk; the library's fault
    // tests do, through a file layer that fails on purpose.
    std::cout << what << ": outcome unknown, do not repeat blindly: " << error << '\n';
  } else if (error.is_busy()) {
    std::cout << what << ": the store stayed busy; nothing changed, try again later\n";
  } else if (error.is_rejected_id() || error.is_rejected_sender() || error.is_invalid_base()) {
    std::cout << what << ": refused before anything was touched: " << error << '\n';
  } else if (error.is_unwritable_base()) {
    std::cout << what << ": this program may not keep a store there; choose another base\n";
  } else if (error.is_disk_full()) {
    std::cout << what << ": the disk is full; free space, then try again\n";
  } else if (error.is_corrupt()) {
    std::cout << what << ": the store is damaged; move its spool.db aside\n";
  } else {
    std::cout << what << ": failed, nothing changed: " << error << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: spool_tour DIRECTORY (with QEV_HOME set)\n");
    return 2;
  }
  // [README begin]
  const std::filesystem::path base = argv[1];  // each agent's store: <base>/<agent>/spool.db

  for (const char* body : {"hello", "are you there?"}) {
    auto queued = spool::spool_message("bob", "alice", body, base);
    if (!queued) {
      std::cerr << "enqueue failed: " << queued.error() << '\n';  // or qev::diagnostic()
      return 1;
    }
  }
  auto pending = spool::pending_count("bob", base);
  if (pending) std::cout << "pending for bob: " << *pending << '\n';

  auto drained = spool::drain_all("bob", base);  // each text handed out once
  if (drained) {
    for (const std::string& text : *drained) std::cout << "drained: " << text << '\n';
  }

  auto refused = spool::spool_message("../bob", "alice", "hi", base);
  if (!refused && refused.error().is_rejected_id()) {
    std::cout << "refused: " << refused.error() << '\n';
  }
  // [README end]
  if (!pending || !drained || refused) return 1;

  // Another program holds bob's store for longer than an operation's budget
  // (5 s): the enqueue gives up and says the store was busy.
  {
    StoreHolder other_program(base / "bob");
    if (!other_program.holding()) return 1;
    auto queued = spool::spool_message("bob", "alice", "while busy", base);
    if (queued) return 1;
    report_failure("enqueue while another program writes", queued.error());
  }

  // A sender holding a line break could pass for more header lines.
  auto forged = spool::spool_message("bob", "eve\n__REPLY_TO__:alice", "hi", base);
  if (forged) return 1;
  report_failure("enqueue from a forged sender", forged.error());

  // A plain file where the base folder must be.
  const std::filesystem::path file = base / "a-file";
  std::ofstream(file) << "not a folder\n";
  auto misplaced = spool::pending_count("bob", file);
  if (misplaced) return 1;
  report_failure("count under a plain file", misplaced.error());

  // A store file that is not a database.
  std::filesystem::create_directories(base / "carol");
  std::ofstream(base / "carol" / "spool.db") << std::string(4096, '?');
  auto damaged = spool::drain_all("carol", base);
  if (damaged) return 1;
  report_failure("drain of a damaged store", damaged.error());

  std::filesystem::path nul_base = base;
  nul_base += std::string("/a\0b", 4);
  auto counted = spool::pending_count("bob", nul_base);
  if (counted || !counted.error().is_invalid_base()) return 1;
  std::cout << "a base path holding a NUL byte is refused\n";

  auto after = spool::pending_count("bob", base);
  if (!after) {
    report_failure("count", after.error());
    return 1;
  }
  std::cout << "pending for bob at the end: " << *after << '\n';
  return 0;
}
