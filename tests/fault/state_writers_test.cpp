// Two writers of one hand-over state file, the first stopped between its
// steps through the fault seam's observer: the second waits for its turn
// instead of clearing the first one's staged file away, the final name holds
// the old state until a complete new one replaces it, and both states are
// written in turn. On Windows, a reader holding the state file open: the
// rename over it is tried again until the reader lets go, for about a second.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "fault_test_support.hpp"
#include "qev/common/wrapper_state.hpp"
#include "support/fault/fault.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;
namespace ws = qev::common::wrapper_state;
namespace fault = qev::platform::fault;
using qev::platform::FileCall;
using namespace std::chrono_literals;

// Stops the thread that observes through it at its first call of kind `at`,
// until released.
struct Stop {
  explicit Stop(FileCall call) : at(call) {}
  FileCall at;
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  bool released = false;

  static void observe(void* context, FileCall call, const fs::path& /*path*/) {
    auto* self = static_cast<Stop*>(context);
    if (call != self->at) return;
    std::unique_lock lock(self->mutex);
    if (self->stopped) return;
    self->stopped = true;
    self->changed.notify_all();
    self->changed.wait(lock, [self] { return self->released; });
  }
  void wait_stopped() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return stopped; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

const ws::WrapperHandoffState kOld{"old", 1, 1};
const ws::WrapperHandoffState kFirst{"first", 2, 2};
const ws::WrapperHandoffState kSecond{"second", 3, 3};

std::optional<ws::WrapperHandoffState> read_state(const fs::path& path) {
  const std::optional<std::string> text = fault_test::content(path);
  if (!text) return std::nullopt;
  auto state = ws::parse_state(*text);
  if (!state) return std::nullopt;
  return *state;
}

class StateWriters : public ::testing::TestWithParam<FileCall> {};

TEST_P(StateWriters, TheSecondWaitsForTheFirstStoppedBetweenItsSteps) {
  fault_test::Scratch scratch("state-writers");
  const fs::path path = scratch.path() / "wrapper-state.json";
  ASSERT_TRUE(ws::write_atomic(path, kOld));

  Stop stop(GetParam());
  std::expected<void, std::error_code> first_result;
  std::thread first([&] {
    fault::observe(&Stop::observe, &stop);
    first_result = ws::write_atomic(path, kFirst);
    fault::observe(nullptr, nullptr);
  });
  stop.wait_stopped();
  std::atomic<bool> second_done{false};
  std::expected<void, std::error_code> second_result;
  std::thread second([&] {
    second_result = ws::write_atomic(path, kSecond);
    second_done = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(second_done.load()) << "the second writer did not wait for the first";
  EXPECT_EQ(read_state(path), kOld) << "the final name changed before a complete state was there";
  stop.release();
  first.join();
  second.join();
  EXPECT_TRUE(first_result) << first_result.error().message();
  EXPECT_TRUE(second_result) << second_result.error().message();
  EXPECT_EQ(read_state(path), kSecond) << "the second writer went last";
  EXPECT_FALSE(fs::exists(ws::temp_path_for(path)));
}

INSTANTIATE_TEST_SUITE_P(Steps, StateWriters,
                         ::testing::Values(FileCall::write, FileCall::sync, FileCall::rename),
                         [](const auto& info) {
                           switch (info.param) {
                             case FileCall::write:
                               return std::string("BeforeWriting");
                             case FileCall::sync:
                               return std::string("BeforeFlushing");
                             default:
                               return std::string("BeforeRenaming");
                           }
                         });

// A staged file a writer left when it died does not stand in the way.
TEST(StateWriters, ALeftoverOfADeadWriterIsWrittenOver) {
  fault_test::Scratch scratch("state-leftover");
  const fs::path path = scratch.path() / "wrapper-state.json";
  std::ofstream(ws::temp_path_for(path), std::ios::binary) << "{\"session_uuid\": \"half";
  ASSERT_TRUE(ws::write_atomic(path, kFirst));
  EXPECT_EQ(read_state(path), kFirst);
  EXPECT_FALSE(fs::exists(ws::temp_path_for(path)));
}

#ifdef _WIN32
// A reader of the state file as most Windows programs open one: sharing
// reading and writing but not deletion, so that Windows refuses to rename
// another file over it for as long as it is open.
class HoldingReader {
 public:
  explicit HoldingReader(const fs::path& path)
      : handle_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~HoldingReader() { let_go(); }
  HoldingReader(const HoldingReader&) = delete;
  HoldingReader& operator=(const HoldingReader&) = delete;

  bool holds() const { return handle_ != INVALID_HANDLE_VALUE; }
  void let_go() {
    if (holds()) CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
  }

 private:
  HANDLE handle_;
};
#endif

// The writer comes to its rename while a reader holds the file; the reader
// lets go a moment after the writer's first try, which Windows refused, and
// a later try replaces the file.
TEST(StateReaderHoldingTheFile, RenameIsTriedAgainUntilTheReaderLetsGo) {
#ifndef _WIN32
  GTEST_SKIP() << "POSIX renames over an open file; there is nothing to retry";
#else
  fault_test::Scratch scratch("state-held");
  const fs::path path = scratch.path() / "wrapper-state.json";
  ASSERT_TRUE(ws::write_atomic(path, kOld));
  HoldingReader reader(path);
  ASSERT_TRUE(reader.holds());

  Stop at_rename(FileCall::rename);
  std::expected<void, std::error_code> result;
  std::thread writer([&] {
    fault::observe(&Stop::observe, &at_rename);
    result = ws::write_atomic(path, kFirst);
    fault::observe(nullptr, nullptr);
  });
  at_rename.wait_stopped();
  at_rename.release();
  // The writer's first try follows at once and is refused; its retries go on
  // for about a second.
  std::this_thread::sleep_for(50ms);
  reader.let_go();
  writer.join();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_EQ(read_state(path), kFirst);
  EXPECT_FALSE(fs::exists(ws::temp_path_for(path)));
#endif
}

// A reader that keeps the file: the writer gives up after its tries with
// the refusal, and the old state stays whole under the name.
TEST(StateReaderHoldingTheFile, WriterGivesUpWhileTheReaderKeepsItAndTheOldStateStays) {
#ifndef _WIN32
  GTEST_SKIP() << "POSIX renames over an open file; there is nothing to retry";
#else
  fault_test::Scratch scratch("state-kept");
  const fs::path path = scratch.path() / "wrapper-state.json";
  ASSERT_TRUE(ws::write_atomic(path, kOld));
  HoldingReader reader(path);
  ASSERT_TRUE(reader.holds());
  const auto result = ws::write_atomic(path, kFirst);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::permission_denied) << result.error().message();
  reader.let_go();
  EXPECT_EQ(read_state(path), kOld);
  // The next writer clears the staged file away and succeeds.
  ASSERT_TRUE(ws::write_atomic(path, kSecond));
  EXPECT_EQ(read_state(path), kSecond);
#endif
}

}  // namespace
