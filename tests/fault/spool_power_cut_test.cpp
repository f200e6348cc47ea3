// Power cuts at every sync point of a mixed spool workload. The recording
// layer keeps what each sync made durable apart from later writes, and which
// names, of files and of directories, a directory sync has made durable; after
// every operation, each image a cut during it could have left (unsynced
// changes and names dropped, and again with the last write torn at a sector
// boundary) is written to a directory of its own and opened with the
// library's normal code, as the machine's next boot would. Every operation
// that returned before the cut must have survived it: queued messages are
// there once, and rows a drain handed out or a marking marked stay delivered,
// so no later drain hands them out again.
//
// The whole suite home is recorded, and the workload begins with nothing in
// it: its first enqueue makes the home, the agents' directory and the store.
// Enqueues for other agents add a store in a new agent directory, one in a
// directory that was already there, and one a reader made first. The same
// workload runs again on a file layer without shared memory, where the stores
// keep a rollback journal instead of the log.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "fault_test_support.hpp"
#include "qev/common/internal/spool_store.hpp"
#include "qev/common/internal/sql.hpp"
#include "qev/common/spool.hpp"
#include "qev/platform/internal/fault_point.hpp"
#include "spool_fault_support.hpp"
#include "support/fault/fault.hpp"
#include "support/fault/fault_vfs.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = qev::common::spool;
namespace fault = qev::platform::fault;

constexpr const char* kCutAgent = "agent-cut";

// Agents that get one enqueue each, on a store made in a different way: in a
// new agent directory, in a directory there before recording began, and
// after a reader made it.
constexpr const char* kNewDirAgent = "agent-new-dir";
constexpr const char* kOldDirAgent = "agent-old-dir";
constexpr const char* kReadFirstAgent = "agent-read-first";

// What the workload was told before the operation now running.
struct Acknowledged {
  std::set<std::string> queued;                     // bodies whose enqueue returned success
  std::set<std::string> delivered;                  // bodies a drain handed out or a marking marked
  std::map<std::string, std::string> other_agents;  // agent -> the body queued for it
};

void report_directory_calls(void* /*context*/, qev::platform::FileCall call, const fs::path& path) {
  if (call == qev::platform::FileCall::sync_directory) fault::directory_synced(path);
  if (call == qev::platform::FileCall::create_directory) fault::directory_created(path);
}

// The base of the stores under a suite home.
fs::path stores_under(const fs::path& home) {
  return home / "zibery";
}

// The problems of the suite home `image` leaves, given what was acknowledged.
std::vector<std::string> check_image(const fault::PowerCutImage& image, const Acknowledged& acked,
                                     const fs::path& cut_root) {
  std::vector<std::string> problems;
  fault::materialize(image, cut_root);
  const fs::path cut_base = stores_under(cut_root / "home");
  for (const auto& [agent, body] : acked.other_agents) {
    const auto other = fault_support::read_store(agent, cut_base);
    if (other.count(body) != 1) {
      problems.push_back(agent + ": queued " + body + " present " +
                         std::to_string(other.count(body)) + " times" +
                         (other.opened ? "" : " (" + other.problem + ")"));
    }
  }
  if (acked.queued.empty() && acked.delivered.empty()) return problems;
  const auto state = fault_support::read_store(kCutAgent, cut_base);
  if (!state.opened) return {"store does not open: " + state.problem};
  if (state.integrity != "ok") problems.push_back("integrity: " + state.integrity);
  if (!state.problem.empty()) problems.push_back(state.problem);
  for (const auto& body : acked.queued) {
    const int n = state.count(body);
    if (n != 1) problems.push_back("queued " + body + " present " + std::to_string(n) + " times");
  }
  for (const auto& body : acked.delivered) {
    const auto* row = state.find(body);
    if (row != nullptr && !row->delivered)
      problems.push_back("delivered " + body + " pending again");
  }
  // The next drain after the reboot, by the library itself.
  auto drained = spool::drain_all(kCutAgent, cut_base);
  if (!drained) {
    problems.push_back("drain after the cut failed: " + spool::diagnostic(drained.error()));
  } else {
    std::set<std::string> seen;
    for (const auto& text : *drained) {
      const std::string body = text.substr(text.find('\n') + 1);
      if (acked.delivered.contains(body)) problems.push_back("handed out again: " + body);
      if (!seen.insert(text).second) problems.push_back("handed out twice in one drain: " + body);
    }
  }
  return problems;
}

struct Workload {
  const char* name;
  bool shared_memory;  // false: the stores keep a rollback journal
  int operations;
};

class SpoolPowerCut : public ::testing::TestWithParam<Workload> {};

TEST_P(SpoolPowerCut, EverySyncPointOfAMixedWorkload) {
  const Workload& workload = GetParam();
  fault_test::Scratch scratch("spool-cut");
  const fs::path root = scratch.path() / "live";
  const fs::path cut_root = scratch.path() / "cut";
  // The suite home holds the stores too, as the agents' directories.
  fault_test::EnvSetting home("QEV_HOME", (root / "home").string());
  const fs::path base = stores_under(root / "home");
  fs::create_directories(root);
  std::optional<fault::WithoutSharedMemory> no_shm;
  if (!workload.shared_memory) no_shm.emplace();
  // The recording keeps what each sync made durable; the disk's own syncs
  // add nothing to it but time.
  fault::SkipRealSyncs fast;
  fault::record_power_cuts(root);
  fault::observe(&report_directory_calls, nullptr);

  std::mt19937 random(20261216);
  Acknowledged acked;
  std::map<std::string, int> ops_done;
  std::uint64_t cut_points = 0;
  std::uint64_t torn_images = 0;
  std::uint64_t images_checked = 0;
  int next_body = 0;
  const int kOperations = workload.operations;

  for (int step = 0; step < kOperations && !HasFailure(); ++step) {
    const unsigned pick = step == 0 ? 0 : random() % 100;
    std::string name;
    Acknowledged after = acked;
    if (step == 0) {
      name = "spool_message into a fresh home";
      auto r = spool::spool_message(kCutAgent, "peer", "first", base);
      ASSERT_TRUE(r) << spool::diagnostic(r.error());
      after.queued.insert("first");
    } else if (step == kOperations / 4 || step == kOperations / 2 || step == 3 * kOperations / 4) {
      const char* agent = step == kOperations / 4   ? kNewDirAgent
                          : step == kOperations / 2 ? kOldDirAgent
                                                    : kReadFirstAgent;
      name = std::string("spool_message for ") + agent;
      // Made past the platform layer, so the recording counts it as there
      // since long before, its name durable.
      if (agent == kOldDirAgent) fs::create_directories(base / agent);
      // A reader makes the store: its log then exists before any writer
      // syncs it, and nobody has yet made its name durable.
      if (agent == kReadFirstAgent) {
        ASSERT_TRUE(spool::pending_count(agent, base));
      }
      const std::string body = std::string("for ") + agent;
      auto r = spool::spool_message(agent, "peer", body, base);
      ASSERT_TRUE(r) << spool::diagnostic(r.error());
      after.other_agents[agent] = body;
    } else if (pick < 45 || pick >= 95) {
      const bool deferred = pick >= 95;
      name = deferred ? "spool_message_deferred" : "spool_message";
      const std::string body = "m" + std::to_string(next_body++);
      auto r = deferred ? spool::spool_message_deferred(kCutAgent, "peer", body, base)
                        : spool::spool_message(kCutAgent, "peer", body, base);
      ASSERT_TRUE(r) << spool::diagnostic(r.error());
      after.queued.insert(body);
    } else if (pick < 48) {
      // A peer that checkpoints when it closes (SQLite's default) deletes the
      // log; another that never syncs (synchronous=OFF) then writes a new one.
      // The next writer finds a log whose name nobody has made durable.
      name = "peers delete the log and write an unsynced one";
      const fs::path db = base / kCutAgent / "spool.db";
      // A rollback journal gives an unsynced writer no such safety: a cut
      // may leave its half-written pages, so only WAL stores get that peer.
      for (const bool syncs : {true, false}) {
        if (!syncs && !workload.shared_memory) continue;
        auto peer = qev::common::sql::Connection::open(db, SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(peer);
        if (!syncs) {
          ASSERT_TRUE(peer->execute("PRAGMA synchronous=OFF"));
          ASSERT_EQ(sqlite3_db_config(peer->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
                    SQLITE_OK);
        }
        ASSERT_TRUE(
            peer->execute("INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
                          "VALUES ('x', 'expired', 1000, 5)"));
      }
    } else if (pick < 80) {
      std::vector<std::string> texts;
      if (pick < 60) {
        name = "drain_one";
        auto r = spool::drain_one(kCutAgent, base);
        ASSERT_TRUE(r) << spool::diagnostic(r.error());
        if (*r) texts.push_back(**r);
      } else if (pick < 70) {
        name = "drain_all";
        auto r = spool::drain_all(kCutAgent, base);
        ASSERT_TRUE(r) << spool::diagnostic(r.error());
        texts = *r;
      } else {
        name = "drain_non_deferred";
        auto r = spool::drain_non_deferred(kCutAgent, base);
        ASSERT_TRUE(r) << spool::diagnostic(r.error());
        texts = *r;
      }
      for (const auto& text : texts) after.delivered.insert(text.substr(text.find('\n') + 1));
    } else if (pick < 90) {
      name = "mark_delivered";
      auto peeked = spool::peek_all(kCutAgent, base);
      ASSERT_TRUE(peeked) << spool::diagnostic(peeked.error());
      // Images of the peek's own syncs (a purge) belong to the state before.
      for (const auto& image : fault::take_power_cut_images()) {
        for (const auto& p : check_image(image, acked, cut_root)) ADD_FAILURE() << "peek: " << p;
      }
      std::vector<std::int64_t> ids;
      for (std::size_t i = 0; i < peeked->size() && i < 3; ++i) {
        ids.push_back((*peeked)[i].id);
        after.delivered.insert((*peeked)[i].body);
      }
      auto r = spool::mark_delivered(kCutAgent, ids, base);
      ASSERT_TRUE(r) << spool::diagnostic(r.error());
    } else {
      // A row whose lifetime ran out long ago, for the next peek or drain to
      // purge.
      name = "expired row, then peek_all";
      {
        auto conn = spool::open_spool(kCutAgent, base);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(
            conn->execute("INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
                          "VALUES ('x', 'expired', 1000, 5)"));
      }
      auto r = spool::peek_all(kCutAgent, base);
      ASSERT_TRUE(r) << spool::diagnostic(r.error());
    }
    ++ops_done[name];
    for (const auto& image : fault::take_power_cut_images()) {
      ++images_checked;
      if (image.torn) {
        ++torn_images;
      } else {
        ++cut_points;
      }
      for (const auto& problem : check_image(image, acked, cut_root)) {
        ADD_FAILURE() << "cut at sync point " << image.sync_point << (image.torn ? " (torn)" : "")
                      << " during " << name << " (operation " << step << "): " << problem;
      }
    }
    acked = std::move(after);
  }
  fault::observe(nullptr, nullptr);
  fault::stop_recording_power_cuts();
  // The mode and the durability level the stores ran in, stated by the open.
  auto conn = spool::open_spool(kCutAgent, base);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->query_text("PRAGMA journal_mode"), workload.shared_memory ? "wal" : "delete");
  EXPECT_EQ(conn->query_int64("PRAGMA synchronous"), workload.shared_memory ? 2 : 3)
      << "FULL with the log, EXTRA with a rollback journal";

  std::cout << "[ power cut] " << workload.name << ": " << kOperations << " operations (";
  for (const auto& [op, n] : ops_done) std::cout << op << " " << n << "; ";
  std::cout << "), " << cut_points << " cut points, " << torn_images
            << " of them again with a torn write, " << images_checked << " images checked\n";
  EXPECT_GT(cut_points, static_cast<std::uint64_t>(kOperations / 2));
}

INSTANTIATE_TEST_SUITE_P(Stores, SpoolPowerCut,
                         ::testing::Values(Workload{"WAL", true, 400},
                                           Workload{"RollbackJournal", false, 150}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
