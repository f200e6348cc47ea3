// When a failed write reports that it may still take effect: only when some
// of its writes reached the store's files. A failure before that changed
// nothing and is a plain failure, safe to retry.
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

TEST(SpoolOutcome, UnknownOnlyWhenTheLogWasWritten) {
  fault_test::Scratch scratch("spool-outcome");
  fault_test::EnvSetting home("QEV_HOME", (scratch.path() / "home").string());
  const fs::path base = scratch.path() / "base";
  constexpr const char* kAgent = "agent";
  fault::SkipRealSyncs fast;
  // Two writers first: the store, its log and the log's mark are then in
  // place, and every enqueue after makes the same calls.
  for (const char* body : {"one", "two"})
    ASSERT_TRUE(spool::spool_message(kAgent, "p", body, base));
  fault::CallRecorder recorder;
  fault::arm({1'000'000, fault::Error::io_error, fault::Persistence::once});
  ASSERT_TRUE(spool::spool_message(kAgent, "p", "three", base));
  fault::disarm();
  const std::vector<fault::ObservedCall> calls = recorder.stop();
  const std::uint64_t first_write = fault_support::first_on_log(calls, FileCall::write);
  const std::uint64_t first_sync = fault_support::first_on_log(calls, FileCall::sync);
  ASSERT_NE(first_write, 0u);
  ASSERT_GT(first_sync, first_write);

  struct Row {
    const char* what;
    std::uint64_t at;
    fault::Error error;
    bool unknown;
  };
  const Row rows[] = {
      {"the disk is full from the log's first write on", first_write, fault::Error::no_space,
       false},
      {"the disk fails from the commit's log sync on", first_sync, fault::Error::io_error, true},
  };
  for (const Row& row : rows) {
    const std::string body = std::string("after: ") + row.what;
    fault::arm({row.at, row.error, fault::Persistence::from_then_on});
    auto r = spool::spool_message(kAgent, "p", body, base);
    const bool fired = fault::fired();
    fault::disarm();
    ASSERT_TRUE(fired) << row.what;
    ASSERT_FALSE(r) << row.what;
    EXPECT_EQ(r.error().outcome_unknown(), row.unknown)
        << row.what << ": " << spool::diagnostic(r.error());
    const auto state = fault_support::read_store(kAgent, base);
    EXPECT_LE(state.count(body), row.unknown ? 1 : 0)
        << row.what << ": a failure stored its message";
  }
}

}  // namespace
