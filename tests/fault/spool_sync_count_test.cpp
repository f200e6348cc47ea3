// How many syncs each acknowledged spool write costs once its store exists:
// the log's sync at the commit, and a share of the checkpoints that keep the
// log short. The store directory is synced once per log, by the first writer
// after the log appeared, and never again; the power-cut test shows that no
// acknowledged write depends on more.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>

#include "fault_test_support.hpp"
#include "qev/common/spool.hpp"
#include "qev/platform/internal/fault_point.hpp"
#include "support/fault/fault.hpp"
#include "support/fault/fault_vfs.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = qev::common::spool;
namespace fault = qev::platform::fault;

struct SyncCounts {
  std::uint64_t files = 0;
  std::uint64_t directories = 0;  // the library's own and SQLite's
};

void count_syncs(void* context, qev::platform::FileCall call, const fs::path& /*path*/) {
  auto* counts = static_cast<SyncCounts*>(context);
  if (call == qev::platform::FileCall::sync) ++counts->files;
  if (call == qev::platform::FileCall::sync_directory) ++counts->directories;
}

// Counts the syncs of `ops` calls of `op` on the calling thread.
template <class Op>
SyncCounts syncs_of(int ops, Op op) {
  SyncCounts counts;
  const std::uint64_t sqlite_before = fault::sqlite_directory_syncs();
  fault::observe(&count_syncs, &counts);
  for (int i = 0; i < ops; ++i) op(i);
  fault::observe(nullptr, nullptr);
  counts.directories += fault::sqlite_directory_syncs() - sqlite_before;
  return counts;
}

TEST(SpoolSyncCount, OneSyncPerAcknowledgedWriteInTheSteadyState) {
  fault_test::Scratch scratch("sync-count");
  fault_test::EnvSetting home("QEV_HOME", (scratch.path() / "home").string());
  fault::SkipRealSyncs fast;  // counted all the same
  const fs::path base = scratch.path() / "base";
  constexpr const char* kAgent = "counted";
  // The store, its log, and a first drain made before counting: they may cost
  // more (the directory syncs that make their names durable).
  ASSERT_TRUE(spool::spool_message(kAgent, "p", "warm-up", base));
  ASSERT_TRUE(spool::drain_all(kAgent, base));

  constexpr int kOps = 1000;
  const SyncCounts enqueues = syncs_of(kOps, [&](int i) {
    auto r = spool::spool_message(kAgent, "p", "m" + std::to_string(i), base);
    ASSERT_TRUE(r) << spool::diagnostic(r.error());
  });
  const SyncCounts drains = syncs_of(kOps, [&](int i) {
    auto r = spool::drain_one(kAgent, base);
    ASSERT_TRUE(r && *r) << "drain " << i;
  });
  std::cout << "[ syncs    ] " << kOps << " enqueues: " << enqueues.files << " file syncs, "
            << enqueues.directories << " directory syncs; " << kOps
            << " drain_one: " << drains.files << " file syncs, " << drains.directories
            << " directory syncs\n";
  // One per commit, plus the checkpoints' share: a checkpoint syncs the log
  // and the database, and the commit after it writes a new log header, which
  // is synced apart, and (the log being empty) syncs the directory as SQLite
  // does for every log it opens with the create flag.
  EXPECT_LE(enqueues.files + enqueues.directories, static_cast<std::uint64_t>(kOps * 11 / 10));
  EXPECT_LE(drains.files + drains.directories, static_cast<std::uint64_t>(kOps * 11 / 10));
}

}  // namespace
