// A full disk, told by its SpoolError predicate alone: whether the store's
// folder cannot be made or the store's log cannot grow, is_disk_full() holds,
// no other predicate does, and nothing was queued.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fault_test_support.hpp"
#include "qev/common/spool.hpp"
#include "spool_fault_support.hpp"
#include "support/fault/fault.hpp"
#include "support/fault/fault_vfs.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = qev::common::spool;
namespace fault = qev::platform::fault;
using qev::platform::FileCall;

// Every predicate but outcome_unknown(), which is a fact of its own.
int predicates_holding(const spool::SpoolError& error) {
  return int{error.is_busy()} + int{error.is_rejected_id()} + int{error.is_rejected_sender()} +
         int{error.is_invalid_base()} + int{error.is_unwritable_base()} +
         int{error.is_disk_full()} + int{error.is_corrupt()};
}

TEST(SpoolDiskFull, NoRoomForTheStoreFolder) {
  fault_test::Scratch scratch("spool-disk-full-folder");
  fault_test::EnvSetting home("QEV_HOME", (scratch.path() / "home").string());
  fs::create_directories(scratch.path() / "home" / "zibery");
  const fs::path base = scratch.path() / "base";
  fault::arm({1, fault::Error::no_space, fault::Persistence::from_then_on});
  auto r = spool::spool_message("agent", "p", "body", base);
  const bool fired = fault::fired();
  fault::disarm();
  ASSERT_TRUE(fired);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_disk_full()) << r.error();
  EXPECT_EQ(predicates_holding(r.error()), 1) << r.error();
  EXPECT_FALSE(r.error().outcome_unknown()) << r.error();
  ASSERT_NE(r.error().as<spool::FileSystemFailure>(), nullptr) << r.error();
  EXPECT_FALSE(fs::exists(base / "agent"));
}

TEST(SpoolDiskFull, NoRoomForTheLog) {
  fault_test::Scratch scratch("spool-disk-full-log");
  fault_test::EnvSetting home("QEV_HOME", (scratch.path() / "home").string());
  const fs::path base = scratch.path() / "base";
  constexpr const char* kAgent = "agent";
  fault::SkipRealSyncs fast;
  // The store, its log and the log's mark in place first, so that every
  // enqueue after makes the same calls.
  for (const char* body : {"one", "two"})
    ASSERT_TRUE(spool::spool_message(kAgent, "p", body, base));
  fault::CallRecorder recorder;
  fault::arm({1'000'000, fault::Error::io_error, fault::Persistence::once});
  ASSERT_TRUE(spool::spool_message(kAgent, "p", "three", base));
  fault::disarm();
  const std::vector<fault::ObservedCall>& calls = recorder.stop();
  const std::uint64_t first_write = fault_support::first_on_log(calls, FileCall::write);
  ASSERT_NE(first_write, 0u);

  fault::arm({first_write, fault::Error::no_space, fault::Persistence::from_then_on});
  auto r = spool::spool_message(kAgent, "p", "four", base);
  const bool fired = fault::fired();
  fault::disarm();
  ASSERT_TRUE(fired);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_disk_full()) << r.error();
  EXPECT_EQ(predicates_holding(r.error()), 1) << r.error();
  EXPECT_FALSE(r.error().outcome_unknown()) << r.error();
  EXPECT_EQ(fault_support::read_store(kAgent, base).count("four"), 0);
}

}  // namespace
