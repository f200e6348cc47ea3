#include "qev/common/wrapper_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "file_test_support.hpp"
#include "qev/common/internal/file_text.hpp"
#include "qev/platform/clock.hpp"
#include "qev/platform/internal/file_lock.hpp"
#include "qev/platform/internal/path.hpp"
#include "qev/platform/internal/read.hpp"
#include "qev/platform/internal/staged_file.hpp"
#include "selfcheck/case_guards.hpp"
#include "selfcheck/platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using qev::common::wrapper_state::load_and_delete;
using qev::common::wrapper_state::parse_state;
using qev::common::wrapper_state::temp_path_for;
using qev::common::wrapper_state::to_json;
using qev::common::wrapper_state::WrapperHandoffState;
using qev::common::wrapper_state::write_atomic;

std::string read(const fs::path& path) {
  return qev::platform::read_file(path, 1 << 20).value();
}
void write(const fs::path& path, const std::string& text) {
  ASSERT_TRUE(qev::common::file_text::write_file(path, text));
}

std::string state_text(const std::string& gen, const std::string& epoch = "5",
                       const std::string& tail = "") {
  return R"({"session_uuid":"u","gen":)" + gen + R"(,"last_fresh_launch_epoch":)" + epoch + tail +
         "}";
}

TEST(WrapperState, WritesTheDocumentedLayoutExactly) {
  EXPECT_EQ(to_json({"abc-123", 42, 1714000000}),
            "{\n  \"session_uuid\": \"abc-123\",\n  \"gen\": 42,\n"
            "  \"last_fresh_launch_epoch\": 1714000000\n}");
  EXPECT_EQ(to_json({"", 4294967295u, INT64_MIN}),
            "{\n  \"session_uuid\": \"\",\n  \"gen\": 4294967295,\n"
            "  \"last_fresh_launch_epoch\": -9223372036854775808\n}");
  EXPECT_EQ(diagnostic(WrapperHandoffState{"abc", 42, -1}),
            R"(WrapperHandoffState { session_uuid: "abc", gen: 42, last_fresh_launch_epoch: -1 })");
}

TEST(WrapperState, ReadingFollowsTheRecordRulesExactly) {
  struct Row {
    std::string text;
    std::optional<WrapperHandoffState> expected;
  };
  const Row rows[] = {
      {state_text("42"), WrapperHandoffState{"u", 42, 5}},
      {R"({"last_fresh_launch_epoch":5,"gen":1,"session_uuid":"u","x":{"y":[]}})",
       WrapperHandoffState{"u", 1, 5}},
      {state_text("4294967295"), WrapperHandoffState{"u", 4294967295u, 5}},
      {state_text("0", "-9223372036854775808"), WrapperHandoffState{"u", 0, INT64_MIN}},
      {state_text("0", "9223372036854775807"), WrapperHandoffState{"u", 0, INT64_MAX}},
      {" \n" + state_text("1") + "\r\n\t ", WrapperHandoffState{"u", 1, 5}},
      {"{}", std::nullopt},
      {state_text("-1"), std::nullopt},
      {state_text("4294967296"), std::nullopt},
      {state_text("42.0"), std::nullopt},
      {state_text("1e2"), std::nullopt},
      {state_text(R"("42")"), std::nullopt},
      {state_text("null"), std::nullopt},
      {state_text("1", "9223372036854775808"), std::nullopt},
      {state_text("1", "-9223372036854775809"), std::nullopt},
      {state_text("1", "5.0"), std::nullopt},
      {state_text("1", R"("5")"), std::nullopt},
      {state_text("1", "5", R"(,"gen":1)"), std::nullopt},
      {R"({"session_uuid":5,"gen":1,"last_fresh_launch_epoch":5})", std::nullopt},
      {R"({"gen":1,"last_fresh_launch_epoch":5})", std::nullopt},
      {R"({"session_uuid":"u","last_fresh_launch_epoch":5})", std::nullopt},
      {R"({"session_uuid":"u","gen":1})", std::nullopt},
      {state_text("1") + "x", std::nullopt},
      {state_text("1") + std::string(1, '\0'), std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto read = parse_state(row.text);
    ASSERT_EQ(read.has_value(), row.expected.has_value())
        << (read ? diagnostic(*read) : read.error().message);
    if (read) {
      EXPECT_EQ(*read, *row.expected);
      EXPECT_EQ(parse_state(to_json(*read)), *read);
    }
  }
}

TEST(WrapperState, ErrorNamesTheFirstMissingMemberInOrder) {
  EXPECT_EQ(parse_state("{}").error().message, R"(missing field "session_uuid")");
  EXPECT_EQ(parse_state(R"({"session_uuid":"u"})").error().message, R"(missing field "gen")");
  EXPECT_EQ(parse_state(state_text("1", "1", R"(,"gen":2)")).error().message,
            R"(duplicate key "gen")");
}

TEST(WrapperState, TemporarySiblingReplacesTheExtension) {
  const std::pair<fs::path, fs::path> rows[] = {
      {"wrapper-state.json", "wrapper-state.json.tmp"},
      {"state", "state.json.tmp"},
      {"a.txt", "a.json.tmp"},
      {"a.b.txt", "a.b.json.tmp"},
      {".hidden", ".hidden.json.tmp"},
      {"dir.d/state", "dir.d/state.json.tmp"},
      {"/x/y/wrapper-state.json", "/x/y/wrapper-state.json.tmp"},
  };
  for (const auto& [path, temp] : rows) EXPECT_EQ(temp_path_for(path), temp) << path;
}

class WrapperStateFile : public ::testing::Test {
 protected:
  qev::case_guards::ScratchDir scratch_;
  const fs::path path_ = scratch_.path() / "wrapper-state.json";
};

TEST_F(WrapperStateFile, LoadDeletesWhatItCouldReadAndKeepsWhatItCouldNot) {
  struct Row {
    std::string content;
    std::optional<WrapperHandoffState> expected;
    bool file_stays;
  };
  const Row rows[] = {
      {"{}", std::nullopt, false},
      {state_text("7", "8", R"(,"extra":true)"), WrapperHandoffState{"u", 7, 8}, false},
      {state_text("-1"), std::nullopt, false},
      {state_text("4294967296"), std::nullopt, false},
      {"", std::nullopt, false},
      // Not UTF-8: the file is not read at all, so it stays.
      {"\xFF\xFE{}", std::nullopt, true},
      {state_text("1").insert(17, "\xC3"), std::nullopt, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.content);
    write(path_, row.content);
    EXPECT_EQ(load_and_delete(path_), row.expected);
    EXPECT_EQ(fs::exists(path_), row.file_stays);
    if (row.file_stays) {
      EXPECT_EQ(read(path_), row.content);
    }
  }
}

// With no state to load there is nothing to take turns for: the call
// leaves the directory as it found it, with no lock file made beside a
// state that was never written.
TEST_F(WrapperStateFile, NothingToLoadLeavesNoLockFileBehind) {
  EXPECT_EQ(load_and_delete(path_), std::nullopt);
  EXPECT_TRUE(fs::is_empty(scratch_.path()));
  EXPECT_FALSE(fs::exists(qev::platform::lock_path_for(path_)));
}

TEST_F(WrapperStateFile, ADirectoryInThePlaceOfTheFileIsLeftAlone) {
  fs::create_directory(path_);
  EXPECT_EQ(load_and_delete(path_), std::nullopt);
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(WrapperStateFile, StateIsConsumedOnce) {
  const WrapperHandoffState state{"sess", 3, -1714000000};
  ASSERT_TRUE(write_atomic(path_, state));
  EXPECT_EQ(load_and_delete(path_), state);
  EXPECT_EQ(load_and_delete(path_), std::nullopt);
}

TEST_F(WrapperStateFile, WriteReplacesAnExistingFileCompletely) {
  write(path_, std::string(4096, 'x'));
  ASSERT_TRUE(write_atomic(path_, {"a", 1, 2}));
  EXPECT_EQ(read(path_), to_json({"a", 1, 2}));
  ASSERT_TRUE(write_atomic(path_, {"b", 3, 4}));
  EXPECT_EQ(read(path_), to_json({"b", 3, 4}));
  EXPECT_FALSE(fs::exists(temp_path_for(path_)));
}

TEST_F(WrapperStateFile, FailedWriteLeavesTheEarlierStateIntact) {
  ASSERT_TRUE(write_atomic(path_, {"old", 1, 1}));
  // A directory where the temporary file goes makes the write fail.
  fs::create_directory(temp_path_for(path_));
  auto written = write_atomic(path_, {"new", 2, 2});
  ASSERT_FALSE(written);
  EXPECT_EQ(load_and_delete(path_), (WrapperHandoffState{"old", 1, 1}));

  auto missing_dir = write_atomic(scratch_.path() / "no" / "such" / "dir.json", {"x", 0, 0});
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error(), std::errc::no_such_file_or_directory);
}

TEST_F(WrapperStateFile, SessionThatIsNotUtf8IsWrittenReadably) {
  ASSERT_TRUE(write_atomic(path_, {"a\xFF", 1, 1}));
  EXPECT_EQ(load_and_delete(path_), (WrapperHandoffState{"a\xEF\xBF\xBD", 1, 1}));
}

// A holder of the state file's lock that never lets go: a writer gives up
// with std::errc::timed_out once its wait (WRITER_WAIT_MS) is over, a
// reader with nothing, and the state stays for a later call. Both wait at
// once here; what is shown is how they give up, not how long they waited.
TEST_F(WrapperStateFile, WriterAndReaderGiveUpOnALockHeldPastTheirWait) {
  ASSERT_TRUE(write_atomic(path_, WrapperHandoffState{"old", 1, 1}));
  auto held = qev::platform::FileLock::acquire(qev::platform::lock_path_for(path_),
                                               qev::platform::monotonic_now());
  ASSERT_TRUE(held);
  std::expected<void, std::error_code> written;
  std::optional<WrapperHandoffState> loaded;
  std::thread writer([&] { written = write_atomic(path_, WrapperHandoffState{"new", 2, 2}); });
  std::thread reader([&] { loaded = load_and_delete(path_); });
  writer.join();
  reader.join();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::timed_out) << written.error().message();
  EXPECT_EQ(loaded, std::nullopt);
  held->release();
  EXPECT_EQ(load_and_delete(path_), (WrapperHandoffState{"old", 1, 1}));
}

}  // namespace

// Several processes write the same state file at once while this one reads
// it: every file found under the final name is one complete state, every
// write succeeds, and no staged file is left at the end.
TEST(WrapperStateConcurrency, WritersInSeveralProcessesNeverPublishAPartialFile) {
  namespace ws = qev::common::wrapper_state;
  qev::case_guards::ScratchDir scratch;
  const fs::path path = scratch.path() / "wrapper-state.json";
  const fs::path writer_program = fs::path(QEV_TEST_BIN_DIR) / ("state_writer" QEV_EXE_SUFFIX);
  constexpr int kWriters = 3;
  std::vector<qev::selfcheck::platform::Process> writers;
  for (int i = 0; i < kWriters; ++i) {
    auto started = qev::selfcheck::platform::Process::start(
        writer_program, {qev::platform::path_to_utf8(path).value(), "w" + std::to_string(i), "100"},
        {});
    ASSERT_TRUE(started) << started.error().message();
    writers.push_back(std::move(*started));
  }
  int reads = 0;
  int partial = 0;
  std::string example;
  for (bool running = true; running;) {
    running = false;
    for (auto& writer : writers) running = running || !writer.poll();
    auto text = qev::common::file_text::read_utf8_file(path, ws::STATE_FILE_MAX_BYTES);
    if (!text) continue;  // not there yet
    ++reads;
    if (!ws::parse_state(*text)) {
      ++partial;
      if (example.empty()) example = text->substr(0, 80);
    }
  }
  for (auto& writer : writers) {
    const auto ended = writer.wait();
    EXPECT_EQ(ended.kind, qev::selfcheck::platform::ProcessExit::Kind::kExited) << ended.describe();
    EXPECT_EQ(ended.code, 0u) << "a writer's write failed";
  }
  EXPECT_EQ(partial, 0) << "of " << reads << " reads; for instance \"" << example << "\"";
  EXPECT_FALSE(fs::exists(ws::temp_path_for(path))) << "a staged file was left behind";
  EXPECT_TRUE(ws::load_and_delete(path)) << "the last state is complete";
}

// Several processes take states from the file while others write it: each
// state a writer wrote is handed to at most one consumer, and whole.
TEST(WrapperStateConcurrency, EachStateIsHandedToOneConsumerAtMost) {
  namespace ws = qev::common::wrapper_state;
  qev::case_guards::ScratchDir scratch;
  const fs::path path = scratch.path() / "wrapper-state.json";
  const fs::path stop = scratch.path() / "stop";
  const fs::path program = fs::path(QEV_TEST_BIN_DIR) / ("state_writer" QEV_EXE_SUFFIX);
  const std::string path_text = qev::platform::path_to_utf8(path).value();
  constexpr int kWriters = 3;
  constexpr int kConsumers = 3;
  std::vector<qev::selfcheck::platform::Process> consumers;
  for (int i = 0; i < kConsumers; ++i) {
    qev::selfcheck::platform::ProcessOptions options;
    options.stdout_file = scratch.path() / ("consumed-" + std::to_string(i));
    auto started = qev::selfcheck::platform::Process::start(
        program, {path_text, "--consume", qev::platform::path_to_utf8(stop).value()}, options);
    ASSERT_TRUE(started) << started.error().message();
    consumers.push_back(std::move(*started));
  }
  std::vector<qev::selfcheck::platform::Process> writers;
  for (int i = 0; i < kWriters; ++i) {
    auto started = qev::selfcheck::platform::Process::start(
        program, {path_text, "w" + std::to_string(i), "100"}, {});
    ASSERT_TRUE(started) << started.error().message();
    writers.push_back(std::move(*started));
  }
  for (auto& writer : writers) {
    const auto ended = writer.wait();
    EXPECT_EQ(ended.kind, qev::selfcheck::platform::ProcessExit::Kind::kExited) << ended.describe();
    EXPECT_EQ(ended.code, 0u) << "a writer's write failed";
  }
  test_support::put_file(stop, "");
  std::map<std::string, int> handed_out;
  for (int i = 0; i < kConsumers; ++i) {
    const auto ended = consumers[static_cast<std::size_t>(i)].wait();
    EXPECT_EQ(ended.kind, qev::selfcheck::platform::ProcessExit::Kind::kExited) << ended.describe();
    EXPECT_EQ(ended.code, 0u);
    std::istringstream lines(
        test_support::read_text(scratch.path() / ("consumed-" + std::to_string(i))));
    for (std::string line; std::getline(lines, line);) ++handed_out[line];
  }
  EXPECT_FALSE(handed_out.empty()) << "no consumer got a state";
  EXPECT_FALSE(handed_out.contains("partial"));
  for (const auto& [origin, times] : handed_out)
    EXPECT_EQ(times, 1) << origin << " was handed out " << times << " times";
  EXPECT_FALSE(fs::exists(path)) << "the last state was not taken";
}
