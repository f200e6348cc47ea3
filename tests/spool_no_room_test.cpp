// The spool on a disk that runs out of room, or a process that runs out of
// file handles, for real: wherever the room runs out (the store's folder, its
// database, journal, log or shared index, a write part-way), the failure is
// is_disk_full() and nothing else; without file handles it is
// is_out_of_handles() and nothing else. Neither is an unwritable base.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "qev/common/internal/spool_store.hpp"
#include "qev/common/spool.hpp"
#include "qev/platform/internal/env.hpp"
#include "qev/platform/internal/path.hpp"
#include "selfcheck/case_guards.hpp"
#include "selfcheck/platform/os.hpp"
#include "spool_predicates.hpp"
#include "spool_test_support.hpp"
#include "support/platform/special_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = qev::common::spool;
using test_support::value_or_fail;

constexpr const char* kNoRoomAgent = "agent";

// Creates empty files in `dir` until the disk refuses one; then removes
// `spare` of them again, so that that many files can still be made.
void use_up_files(const fs::path& dir, int spare) {
  std::vector<fs::path> made;
  for (int i = 0;; ++i) {
    const fs::path file = dir / ("filler-" + std::to_string(i));
    std::ofstream out(file);
    if (!out) break;
    made.push_back(file);
  }
  for (int i = 0; i < spare && !made.empty(); ++i) {
    fs::remove(made.back());
    made.pop_back();
  }
}

class SpoolNoRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qev::platform::set_env("QEV_HOME", home_.path().string()));
    fs::create_directories(disk_path());
  }

  // A small disk at disk_path(), or a skip saying why there is none.
  std::optional<qev::platform::SmallDisk> mount(std::uint64_t bytes, std::uint64_t inodes) {
    if (qev::selfcheck::platform::kIsWindows) {
      skip_reason_ =
          "Windows offers no small disk a test could mount; the error numbers of a "
          "full disk are checked by SpoolErrorPredicates";
      return std::nullopt;
    }
    auto disk = qev::platform::SmallDisk::mount(disk_path(), bytes, inodes);
    if (!disk) {
      skip_reason_ = "cannot mount a small disk here (" + disk.error().message() +
                     "): it needs Linux and the right to mount, as root has";
      return std::nullopt;
    }
    return std::move(*disk);
  }

  fs::path disk_path() const { return scratch_.path() / "disk"; }
  fs::path store() const { return disk_path() / kNoRoomAgent; }

  std::unique_lock<std::mutex> env_lock_{qev::case_guards::ENV_LOCK};
  qev::case_guards::EnvSnapshot env_{qev::case_guards::HOME_VARS};
  qev::case_guards::ScratchDir home_;
  qev::case_guards::ScratchDir scratch_;
  std::string skip_reason_;
};

// Where the room runs out, with the files and folders the disk may hold (its
// root folder counts as one): each place in turn.
struct Place {
  const char* where;
  std::uint64_t inodes;
  // Readies the disk once it is mounted; true when the store exists first.
  std::function<void(const fs::path& disk, const fs::path& store)> prepare;
};

void no_room_nothing(const fs::path&, const fs::path&) {}

// A store in WAL mode whose log and shared index are gone (as after a
// checkpoint by a peer that deletes them on close), on a disk with `spare`
// files left to make: the next operation must make the log and the index.
void no_room_store_without_log(const fs::path& disk, const fs::path& store, int spare) {
  value_or_fail(spool::spool_message(kNoRoomAgent, "p", "stored", disk));
  {
    auto conn = value_or_fail(spool::open_spool(kNoRoomAgent, disk));
    value_or_fail(conn.execute_discarding_rows("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  for (const char* name : {"spool.db-wal", "spool.db-shm", "spool.lock"}) fs::remove(store / name);
  use_up_files(store, spare);
}

TEST_F(SpoolNoRoom, EveryFileOfTheStoreThatCannotBeMadeIsADiskFull) {
  const Place places[] = {
      {"the store's folder", 1, no_room_nothing},
      {"the database", 2, no_room_nothing},
      // SQLite makes a new store's first change through its rollback journal.
      {"the journal", 3, no_room_nothing},
      {"the log", 16,
       [](const fs::path& d, const fs::path& s) { no_room_store_without_log(d, s, 0); }},
      {"the shared index", 16,
       [](const fs::path& d, const fs::path& s) { no_room_store_without_log(d, s, 1); }},
  };
  for (const Place& place : places) {
    SCOPED_TRACE(place.where);
    auto disk = mount(1 << 20, place.inodes);
    if (!disk) GTEST_SKIP() << skip_reason_;
    place.prepare(disk_path(), store());
    const auto count = spool::pending_count(kNoRoomAgent, disk_path());
    ASSERT_FALSE(count);
    EXPECT_EQ(test_support::holding_predicates(count.error()), "disk_full") << count.error();
    const auto peek = spool::peek_all(kNoRoomAgent, disk_path());
    ASSERT_FALSE(peek);
    EXPECT_EQ(test_support::holding_predicates(peek.error()), "disk_full") << peek.error();
    disk.reset();
  }
}

// A disk that fills up while messages are queued: the enqueue that finds no
// room fails as a full disk, and every message acknowledged before it stays.
TEST_F(SpoolNoRoom, AWriteThatRunsOutOfRoomIsADiskFull) {
  auto disk = mount(256 * 1024, 64);
  if (!disk) GTEST_SKIP() << skip_reason_;
  const std::string body(3000, 'b');
  int queued = 0;
  std::optional<spool::SpoolError> failure;
  while (queued < 1000) {
    auto r = spool::spool_message(kNoRoomAgent, "p", body + std::to_string(queued), disk_path());
    if (!r) {
      failure = r.error();
      break;
    }
    ++queued;
  }
  ASSERT_TRUE(failure.has_value()) << "256 KiB took 1000 messages of 3000 bytes";
  EXPECT_EQ(test_support::holding_predicates(*failure), "disk_full") << *failure;
  const auto held = value_or_fail(spool::peek_all(kNoRoomAgent, disk_path()));
  EXPECT_EQ(static_cast<int>(held.size()), queued);
}

// Out of file handles wherever the store needs one: the child lowers its
// limit one handle at a time and reports every failure with its predicates.
TEST(SpoolOutOfHandles, EveryOperationThatFindsNoHandleSaysSo) {
  if (qev::selfcheck::platform::kIsWindows) {
    GTEST_SKIP() << "Windows sets no limit on a process's open files that a test could lower";
  }
  qev::case_guards::ScratchDir scratch;
  const auto run =
      test_support::run_child(fs::path(QEV_TEST_BIN_DIR) / ("spool_few_handles" QEV_EXE_SUFFIX),
                              {qev::platform::path_to_utf8(scratch.path()).value(), kNoRoomAgent});
  ASSERT_TRUE(run.exited && run.status == 0) << run.how << "\n" << run.err;
  std::istringstream lines(run.out);
  std::string line;
  int failures = 0;
  bool done = false;
  while (std::getline(lines, line)) {
    if (line == "done") {
      done = true;
      continue;
    }
    ++failures;
    const auto bar = line.find(" | ");
    const auto colon = line.find(": ");
    ASSERT_NE(bar, std::string::npos) << line;
    EXPECT_EQ(line.substr(colon + 2, bar - colon - 2), "out_of_handles") << line;
  }
  EXPECT_TRUE(done) << run.out;
  // The lowest limits leave no handle for the store at all.
  EXPECT_GT(failures, 0) << run.out;
}

}  // namespace
