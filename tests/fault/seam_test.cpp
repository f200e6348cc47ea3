// The fault seam itself: counting, failing the chosen call, once or from then
// on, on the arming thread only.
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "qev/platform/internal/directory_entry.hpp"
#include "qev/platform/internal/staged_file.hpp"
#include "selfcheck/platform/temp_dir.hpp"
#include "support/fault/fault.hpp"

namespace {

namespace fs = std::filesystem;
namespace fault = qev::platform::fault;
using qev::platform::FileCall;

TEST(FaultSeam, ErrorsAreThePortableCodes) {
  EXPECT_EQ(fault::to_error_code(fault::Error::no_space), std::errc::no_space_on_device);
  EXPECT_EQ(fault::to_error_code(fault::Error::io_error), std::errc::io_error);
  EXPECT_EQ(fault::to_error_code(fault::Error::access_denied), std::errc::permission_denied);
}

TEST(FaultSeam, FailsTheChosenCallOnceOrFromThenOn) {
  fault::arm({2, fault::Error::no_space, fault::Persistence::once});
  EXPECT_FALSE(qev::platform::fault_point(FileCall::write, "a"));
  EXPECT_EQ(qev::platform::fault_point(FileCall::write, "a"), std::errc::no_space_on_device);
  EXPECT_FALSE(qev::platform::fault_point(FileCall::sync, "a"));
  EXPECT_EQ(fault::calls(), 3u);
  EXPECT_TRUE(fault::fired());

  fault::arm({2, fault::Error::access_denied, fault::Persistence::from_then_on});
  EXPECT_FALSE(fault::fired());
  EXPECT_FALSE(qev::platform::fault_point(FileCall::open, "a"));
  EXPECT_EQ(qev::platform::fault_point(FileCall::open, "a"), std::errc::permission_denied);
  EXPECT_EQ(qev::platform::fault_point(FileCall::rename, "a"), std::errc::permission_denied);
  fault::disarm();
  EXPECT_FALSE(qev::platform::fault_point(FileCall::rename, "a"));
  EXPECT_TRUE(fault::fired());
}

TEST(FaultSeam, OtherThreadsAreNotTouched) {
  fault::arm({1, fault::Error::io_error, fault::Persistence::from_then_on});
  std::error_code elsewhere;
  std::thread other([&] { elsewhere = qev::platform::fault_point(FileCall::write, "b"); });
  other.join();
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(fault::calls(), 0u);
  EXPECT_EQ(qev::platform::fault_point(FileCall::write, "b"), std::errc::io_error);
  fault::disarm();
}

// A failed call is not made: the file system stays as it was.
TEST(FaultSeam, AFailedCallIsNotMade) {
  auto tmp = qev::selfcheck::platform::temp_directory();
  ASSERT_TRUE(tmp);
  const fs::path dir =
      *tmp /
      ("qev-seam-" + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  fault::arm({1, fault::Error::access_denied, fault::Persistence::once});
  auto created = qev::platform::create_directories(dir);
  fault::disarm();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), std::errc::permission_denied);
  EXPECT_FALSE(fs::exists(dir));
  ASSERT_TRUE(qev::platform::create_directories(dir));
  EXPECT_TRUE(fs::is_directory(dir));
  fs::remove_all(dir);
}

TEST(FaultSeam, TheObserverSeesEveryCallWithItsPath) {
  auto tmp = qev::selfcheck::platform::temp_directory();
  ASSERT_TRUE(tmp);
  const fs::path dir = *tmp / "qev-seam-observer";
  fs::remove_all(dir);
  ASSERT_TRUE(qev::platform::create_directories(dir));
  fault::CallRecorder recorder;
  auto staged = qev::platform::StagedFile::create(dir / "f.tmp");
  ASSERT_TRUE(staged);
  ASSERT_TRUE(staged->write("x"));
  ASSERT_TRUE(staged->commit(dir / "f"));
  const std::vector<fault::ObservedCall> seen = recorder.stop();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].call, FileCall::open);
  EXPECT_EQ(seen[0].path, dir / "f.tmp");
  EXPECT_EQ(seen[1].call, FileCall::write);
  EXPECT_EQ(seen[2].call, FileCall::sync);
  EXPECT_EQ(seen[2].path, dir / "f.tmp");
  EXPECT_EQ(seen[3].call, FileCall::rename);
  EXPECT_EQ(seen[3].path, dir / "f");
  EXPECT_EQ(seen[4].call, FileCall::open_directory);
  EXPECT_EQ(seen[4].path, dir);
  EXPECT_EQ(seen[5].call, FileCall::sync_directory);
  EXPECT_EQ(seen[5].path, dir);
  fs::remove_all(dir);
}

}  // namespace
