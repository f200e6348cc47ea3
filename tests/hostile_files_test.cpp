// What the library does with files that are not what it expects: special
// files where a regular one belongs, planted symbolic links, inputs that are
// huge or never end, and a copy cut short. Each table row names the place and
// the outcome the library must give there: a defined result, nothing blocked,
// nothing outside the suite home touched, nothing lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "fifo_watchdog.hpp"
#include "file_test_support.hpp"
#include "qev/common/internal/file_text.hpp"
#include "qev/common/spool.hpp"
#include "qev/common/types.hpp"
#include "qev/common/wrapper_state.hpp"
#include "qev/live/start.hpp"
#include "qev/live/timed_pulse.hpp"
#include "qev/platform/internal/env.hpp"
#include "qev/platform/internal/file_error.hpp"
#include "qev/platform/internal/path.hpp"
#include "qev/platform/internal/read.hpp"
#include "qev/zib/hook_idle.hpp"
#include "selfcheck/case_guards.hpp"
#include "selfcheck/platform/os.hpp"
#include "selfcheck/platform/process.hpp"
#include "support/platform/special_files.hpp"

namespace {

namespace fs = std::filesystem;
using qev::common::wrapper_state::WrapperHandoffState;

// The suite home of the idle hook and the spool's marker, a state file, a log
// and its destination, all in one scratch directory, with the environment
// lock held since the hook and the marker read QEV_HOME.
class HostileFiles : public ::testing::Test {
 public:
  std::lock_guard<std::mutex> lock_{qev::case_guards::ENV_LOCK};
  qev::case_guards::EnvSnapshot env_{qev::case_guards::IDLE_HOOK_VARS};
  qev::case_guards::ScratchDir scratch_;

  void SetUp() override {
    ASSERT_TRUE(qev::platform::set_env("QEV_HOME", qev::platform::path_to_utf8(home()).value()));
    ASSERT_TRUE(qev::platform::remove_env("ZIB_ECHO_COMMUNE"));
  }

  fs::path root() const { return scratch_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path agent_dir(const std::string& id = "alpha") const { return home() / "zibery" / id; }
  fs::path info() const { return agent_dir() / "info.json"; }
  fs::path ready() const { return agent_dir("alpha-psyche") / "ready"; }
  fs::path sentinel() const { return agent_dir("alpha-psyche") / ".more-done"; }
  fs::path marker() const { return agent_dir() / ".has-messages"; }
  fs::path state() const { return root() / "state" / "wrapper-state.json"; }
  fs::path state_temp() const { return root() / "state" / "wrapper-state.json.tmp"; }
  fs::path log() const { return root() / "src" / "agent.log"; }
  fs::path dest_dir() const { return root() / "dst"; }
  fs::path dest() const { return dest_dir() / "agent.log"; }
  fs::path message_file() const { return root() / "message.txt"; }
  // Outside everything the library is given: must never change.
  fs::path outside() const { return root() / "outside"; }
  fs::path victim() const { return outside() / "victim"; }

  static void put(const fs::path& path, const std::string& text) {
    test_support::put_file(path, text);
  }
  static std::optional<std::string> content(const fs::path& path) {
    return test_support::file_content(path);
  }
  static bool is_regular(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
  }
  void put_qualifying_hook() {
    qev::common::types::InfoJson record("alpha", "test", 1, "sess-uuid-1",
                                        qev::common::types::PerchState::Live, std::nullopt);
    put(info(), qev::common::types::to_json(record));
    put(ready(), "");
  }
  void make_dirs() {
    for (const fs::path& dir : {agent_dir(), agent_dir("alpha-psyche"), state().parent_path(),
                                log().parent_path(), dest_dir(), outside()})
      fs::create_directories(dir);
  }
  // The files under outside(), with their content, for comparing before and
  // after.
  std::vector<std::pair<std::string, std::string>> outside_files() const {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::directory_iterator(outside()))
      files.emplace_back(entry.path().filename().string(),
                         content(entry.path()).value_or("<unreadable>"));
    std::sort(files.begin(), files.end());
    return files;
  }
};

const WrapperHandoffState kHostileState{"abc-123", 42, 1714000000};

// ---------------------------------------------------------------------------
// Special files. A FIFO (POSIX) or a directory stands where a regular file is
// expected. An operation that opened the FIFO the usual way would wait for a
// peer forever; the watchdog below plays that peer after a while, so such a
// fault shows as a failed expectation instead of a hung test run.

enum class SpecialKind { kFifo, kDirectory };

struct SpecialRow {
  const char* name;
  fs::path (HostileFiles::*where)() const;
  void (*prepare)(HostileFiles&);
  // Runs the operation and checks its outcome; `kind` is what was planted.
  void (*run)(HostileFiles&, SpecialKind kind);
};

void PrintTo(const SpecialRow& row, std::ostream* os) {
  *os << row.name;
}

class HostileSpecialFile : public HostileFiles, public ::testing::WithParamInterface<SpecialRow> {};

TEST_P(HostileSpecialFile, GivesADefinedOutcomeWithoutBlocking) {
  const SpecialRow& row = GetParam();
  for (SpecialKind kind : {SpecialKind::kFifo, SpecialKind::kDirectory}) {
    SCOPED_TRACE(kind == SpecialKind::kFifo ? "FIFO" : "directory");
    fs::remove_all(root() / "home");
    for (const char* dir : {"state", "src", "dst", "outside"}) fs::remove_all(root() / dir);
    make_dirs();
    put(victim(), "precious");
    row.prepare(*this);
    const fs::path where = (this->*row.where)();
    fs::remove(where);
    if (kind == SpecialKind::kFifo) {
      if (!qev::platform::make_fifo(where)) {
        if (qev::selfcheck::platform::kIsWindows)
          continue;  // Windows keeps named pipes out of the file system
        FAIL() << "cannot make a FIFO";
      }
      test_support::FifoWatchdog watchdog(where, std::chrono::seconds(10));
      row.run(*this, kind);
      EXPECT_FALSE(watchdog.fired()) << "the operation blocked on the FIFO";
    } else {
      ASSERT_TRUE(fs::create_directory(where));
      row.run(*this, kind);
    }
    EXPECT_EQ(content(victim()), "precious");
  }
}

// The entry planted by the test is still there, as it was.
void expect_left_alone(const fs::path& path, SpecialKind kind) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (kind == SpecialKind::kFifo) {
    EXPECT_EQ(status.type(), fs::file_type::fifo) << path;
  } else {
    EXPECT_EQ(status.type(), fs::file_type::directory) << path;
  }
}

void no_prepare(HostileFiles&) {}

const SpecialRow kSpecialRows[] = {
    {"MessageFile", &HostileFiles::message_file, no_prepare,
     [](HostileFiles& t, SpecialKind kind) {
       const std::string name = qev::platform::path_to_utf8(t.message_file()).value();
       auto body = qev::live::timed_pulse::resolve_body({}, name);
       ASSERT_FALSE(body);
       const std::error_code why = kind == SpecialKind::kFifo
                                       ? make_error_code(qev::platform::FileErrc::not_regular_file)
                                       : std::make_error_code(std::errc::is_a_directory);
       EXPECT_EQ(body.error().message,
                 "TIMED-PULSE-INVALID: cannot read message file " + name + ": " + why.message());
       expect_left_alone(t.message_file(), kind);
     }},
    {"StateFileLoad", &HostileFiles::state, no_prepare,
     [](HostileFiles& t, SpecialKind kind) {
       EXPECT_EQ(qev::common::wrapper_state::load_and_delete(t.state()), std::nullopt);
       expect_left_alone(t.state(), kind);  // unreadable: left in place
     }},
    {"StateTempName", &HostileFiles::state_temp, no_prepare,
     [](HostileFiles& t, SpecialKind kind) {
       auto written = qev::common::wrapper_state::write_atomic(t.state(), kHostileState);
       if (kind == SpecialKind::kFifo) {
         // A leftover at the temporary name is replaced, never written into.
         ASSERT_TRUE(written) << written.error().message();
         EXPECT_FALSE(fs::exists(t.state_temp()));
         EXPECT_EQ(qev::common::wrapper_state::load_and_delete(t.state()), kHostileState);
       } else {
         ASSERT_FALSE(written);
         EXPECT_EQ(written.error(), std::errc::is_a_directory);
         EXPECT_FALSE(fs::exists(t.state()));
         expect_left_alone(t.state_temp(), kind);
       }
     }},
    {"StateFileWrite", &HostileFiles::state, no_prepare,
     [](HostileFiles& t, SpecialKind kind) {
       auto written = qev::common::wrapper_state::write_atomic(t.state(), kHostileState);
       if (kind == SpecialKind::kFifo) {
         ASSERT_TRUE(written) << written.error().message();
         EXPECT_TRUE(HostileFiles::is_regular(t.state()));
         EXPECT_EQ(qev::common::wrapper_state::load_and_delete(t.state()), kHostileState);
       } else {
         EXPECT_FALSE(written);  // a directory is never replaced
         expect_left_alone(t.state(), kind);
       }
     }},
    {"InfoRecord", &HostileFiles::info, [](HostileFiles& t) { t.put_qualifying_hook(); },
     [](HostileFiles& t, SpecialKind kind) {
       qev::zib::hook_idle::run_idle_hook("alpha");
       EXPECT_FALSE(fs::exists(t.sentinel()));
       expect_left_alone(t.info(), kind);
     }},
    {"Sentinel", &HostileFiles::sentinel, [](HostileFiles& t) { t.put_qualifying_hook(); },
     [](HostileFiles& t, SpecialKind kind) {
       qev::zib::hook_idle::run_idle_hook("alpha");
       if (kind == SpecialKind::kFifo) {
         EXPECT_TRUE(HostileFiles::is_regular(t.sentinel()));
         EXPECT_EQ(HostileFiles::content(t.sentinel()), "");
       } else {
         expect_left_alone(t.sentinel(), kind);
       }
     }},
    {"MarkerAfterEnqueue", &HostileFiles::marker, no_prepare,
     [](HostileFiles& t, SpecialKind kind) {
       const fs::path base = t.home() / "zibery";
       auto queued = qev::common::spool::spool_message("alpha", "bob", "hi", base);
       ASSERT_TRUE(queued) << qev::common::spool::diagnostic(queued.error());
       EXPECT_EQ(qev::common::spool::pending_count("alpha", base).value_or(-1), 1);
       if (kind == SpecialKind::kFifo) {
         EXPECT_TRUE(HostileFiles::is_regular(t.marker()));
         EXPECT_EQ(HostileFiles::content(t.marker()), "");
       } else {
         expect_left_alone(t.marker(), kind);
       }
     }},
    {"LogSource", &HostileFiles::log, no_prepare,
     [](HostileFiles& t, SpecialKind kind) {
       qev::live::start::relocate_log_file(t.log(), t.dest_dir(), "agent.log");
       EXPECT_FALSE(fs::exists(t.dest()));
       expect_left_alone(t.log(), kind);
     }},
    {"LogDestination", &HostileFiles::dest,
     [](HostileFiles& t) { HostileFiles::put(t.log(), "log line\n"); },
     [](HostileFiles& t, SpecialKind kind) {
       qev::live::start::relocate_log_file(t.log(), t.dest_dir(), "agent.log");
       if (kind == SpecialKind::kFifo) {
         EXPECT_EQ(HostileFiles::content(t.dest()), "log line\n");
         EXPECT_EQ(HostileFiles::content(t.log()), "");
       } else {
         expect_left_alone(t.dest(), kind);
         EXPECT_EQ(HostileFiles::content(t.log()), "log line\n");  // nothing lost
       }
     }},
};

INSTANTIATE_TEST_SUITE_P(Hostile, HostileSpecialFile, ::testing::ValuesIn(kSpecialRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Planted symbolic links. A write by name replaces the entry at the name and
// never reaches the file a link points to, nor creates the file a dangling
// link names. Wine cannot make links, so these rows skip there.

struct LinkRow {
  const char* name;
  fs::path (HostileFiles::*where)() const;
  bool dangling;  // pointing at outside()/"made-through-link", which must not appear
  void (*prepare)(HostileFiles&);
  void (*run)(HostileFiles&);
};

void PrintTo(const LinkRow& row, std::ostream* os) {
  *os << row.name;
}

class HostilePlantedLink : public HostileFiles, public ::testing::WithParamInterface<LinkRow> {};

TEST_P(HostilePlantedLink, IsNeverWrittenThrough) {
  const LinkRow& row = GetParam();
  make_dirs();
  put(victim(), "precious");
  row.prepare(*this);
  const fs::path where = (this->*row.where)();
  fs::remove(where);
  if (auto made = qev::platform::make_symlink(
          row.dangling ? outside() / "made-through-link" : victim(), where);
      !made)
    GTEST_SKIP() << "cannot make a symbolic link here: "
                 << qev::platform::no_link_reason(made.error());
  const auto before = outside_files();

  row.run(*this);

  EXPECT_EQ(outside_files(), before) << "a file outside was written, made or removed";
}

const LinkRow kLinkRows[] = {
    {"LogDestination", &HostileFiles::dest, false,
     [](HostileFiles& t) { HostileFiles::put(t.log(), "log line\n"); },
     [](HostileFiles& t) {
       qev::live::start::relocate_log_file(t.log(), t.dest_dir(), "agent.log");
       EXPECT_TRUE(HostileFiles::is_regular(t.dest()));
       EXPECT_EQ(HostileFiles::content(t.dest()), "log line\n");
       EXPECT_EQ(HostileFiles::content(t.log()), "");
     }},
    {"LogDestinationDangling", &HostileFiles::dest, true,
     [](HostileFiles& t) { HostileFiles::put(t.log(), "log line\n"); },
     [](HostileFiles& t) {
       qev::live::start::relocate_log_file(t.log(), t.dest_dir(), "agent.log");
       EXPECT_EQ(HostileFiles::content(t.dest()), "log line\n");
     }},
    {"LogSource", &HostileFiles::log, false, no_prepare,
     [](HostileFiles& t) {
       // The link's target is neither copied nor emptied.
       qev::live::start::relocate_log_file(t.log(), t.dest_dir(), "agent.log");
       EXPECT_FALSE(fs::exists(t.dest()));
     }},
    {"StateTempName", &HostileFiles::state_temp, false, no_prepare,
     [](HostileFiles& t) {
       ASSERT_TRUE(qev::common::wrapper_state::write_atomic(t.state(), kHostileState));
       EXPECT_EQ(qev::common::wrapper_state::load_and_delete(t.state()), kHostileState);
     }},
    {"StateTempNameDangling", &HostileFiles::state_temp, true, no_prepare,
     [](HostileFiles& t) {
       ASSERT_TRUE(qev::common::wrapper_state::write_atomic(t.state(), kHostileState));
     }},
    {"StateFile", &HostileFiles::state, false, no_prepare,
     [](HostileFiles& t) {
       ASSERT_TRUE(qev::common::wrapper_state::write_atomic(t.state(), kHostileState));
       EXPECT_TRUE(HostileFiles::is_regular(t.state()));
     }},
    {"Sentinel", &HostileFiles::sentinel, false, [](HostileFiles& t) { t.put_qualifying_hook(); },
     [](HostileFiles& t) {
       qev::zib::hook_idle::run_idle_hook("alpha");
       EXPECT_TRUE(HostileFiles::is_regular(t.sentinel()));
     }},
    {"Marker", &HostileFiles::marker, false, no_prepare,
     [](HostileFiles& t) {
       ASSERT_TRUE(qev::common::spool::spool_message("alpha", "bob", "hi", t.home() / "zibery"));
       EXPECT_TRUE(HostileFiles::is_regular(t.marker()));
     }},
    {"MarkerDangling", &HostileFiles::marker, true, no_prepare,
     [](HostileFiles& t) {
       ASSERT_TRUE(qev::common::spool::spool_message("alpha", "bob", "hi", t.home() / "zibery"));
       EXPECT_TRUE(HostileFiles::is_regular(t.marker()));
     }},
};

INSTANTIATE_TEST_SUITE_P(Hostile, HostilePlantedLink, ::testing::ValuesIn(kLinkRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Huge and endless inputs: each reader stops at its stated limit with its
// defined failure, instead of reading on until memory runs out.

// A file of `size` bytes, all zero (sparse where the file system allows).
void hostile_sized_file(const fs::path& path, std::uintmax_t size) {
  fs::create_directories(path.parent_path());
  { std::ofstream create(path, std::ios::binary); }
  fs::resize_file(path, size);
}

TEST_F(HostileFiles, InputsBeyondTheirLimitAreRefused) {
  make_dirs();
  {
    SCOPED_TRACE("a whole-file read");
    hostile_sized_file(root() / "big", 4097);
    EXPECT_EQ(qev::platform::read_file(root() / "big", 4096).error(),
              qev::platform::FileErrc::too_large);
    EXPECT_EQ(qev::platform::read_file(root() / "big", 4097).value().size(), 4097u);
  }
  {
    SCOPED_TRACE("a message file");
    hostile_sized_file(message_file(), qev::live::timed_pulse::MESSAGE_BODY_MAX_BYTES + 1);
    const std::string name = qev::platform::path_to_utf8(message_file()).value();
    EXPECT_EQ(qev::live::timed_pulse::resolve_body({}, name).error().message,
              "TIMED-PULSE-INVALID: cannot read message file " + name +
                  ": larger than the limit of 16777216 bytes");
  }
  {
    SCOPED_TRACE("a state file: unreadable, so left in place");
    hostile_sized_file(state(), qev::common::wrapper_state::STATE_FILE_MAX_BYTES + 1);
    EXPECT_EQ(qev::common::wrapper_state::load_and_delete(state()), std::nullopt);
    EXPECT_TRUE(fs::exists(state()));
  }
  {
    SCOPED_TRACE("an info record: no record, nothing written");
    hostile_sized_file(info(), qev::common::types::INFO_JSON_MAX_BYTES + 1);
    put(ready(), "");
    qev::zib::hook_idle::run_idle_hook("alpha");
    EXPECT_FALSE(fs::exists(sentinel()));
  }
}

const fs::path kHostileResolveBody =
    fs::path(QEV_TEST_BIN_DIR) / ("resolve_body_cli" QEV_EXE_SUFFIX);

TEST_F(HostileFiles, StandardInputBeyondTheLimitIsRefused) {
  const std::string expected =
      "TIMED-PULSE-INVALID: stdin read failed: larger than the limit of 16777216 bytes";
  std::vector<fs::path> inputs;
  hostile_sized_file(root() / "stdin", qev::live::timed_pulse::MESSAGE_BODY_MAX_BYTES + 1);
  inputs.push_back(root() / "stdin");
  // An input that never ends.
  if (!qev::selfcheck::platform::kIsWindows) inputs.emplace_back("/dev/zero");
  for (const fs::path& input : inputs) {
    SCOPED_TRACE(input.string());
    qev::selfcheck::platform::ProcessOptions options;
    options.stdin_file = input;
    options.stdout_file = root() / "stdout";
    auto child = qev::selfcheck::platform::Process::start(kHostileResolveBody, {}, options);
    ASSERT_TRUE(child) << child.error().message();
    const qev::selfcheck::platform::ProcessExit ended = child->wait();
    EXPECT_EQ(ended.kind, qev::selfcheck::platform::ProcessExit::Kind::kExited);
    EXPECT_EQ(ended.code, 1u);
    EXPECT_EQ(content(root() / "stdout"), expected);
  }
}

// ---------------------------------------------------------------------------
// A copy cut short: the relocation runs in a process whose file size is
// limited below the log's, so the copy fails part-way. The log stays whole
// at the source and the previous destination stays as it was.

const fs::path kHostileRelocate = fs::path(QEV_TEST_BIN_DIR) / ("relocate_cli" QEV_EXE_SUFFIX);

TEST_F(HostileFiles, RelocationCutShortLosesNothing) {
  if (qev::selfcheck::platform::kIsWindows)
    GTEST_SKIP() << "Windows has no per-process file size limit";
  const std::string log_text(64 * 1024, 'x');
  for (bool earlier_destination : {false, true}) {
    SCOPED_TRACE(earlier_destination ? "a destination there before" : "no destination before");
    fs::remove_all(dest_dir());
    put(log(), log_text);
    fs::create_directories(dest_dir());
    if (earlier_destination) put(dest(), "the previous log\n");

    const test_support::ChildRun run = test_support::run_child(
        kHostileRelocate, {"--file-size-limit", "16384", qev::platform::path_to_utf8(log()).value(),
                           qev::platform::path_to_utf8(dest_dir()).value(), "agent.log"});
    ASSERT_TRUE(run.exited) << run.how << "\n" << run.err;
    ASSERT_EQ(run.status, 0) << run.err;

    EXPECT_EQ(content(log()), log_text);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dest_dir()))
      left.push_back(entry.path().filename().string());
    if (earlier_destination) {
      EXPECT_EQ(left, std::vector<std::string>{"agent.log"});
      EXPECT_EQ(content(dest()), "the previous log\n");
    } else {
      EXPECT_EQ(left, std::vector<std::string>{});
    }
  }
}

}  // namespace
