// The harness as a whole process (tests/programs/harness_demo): exit
// statuses through run_main, ending while a case never returns, and the
// crash report.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "case_guards.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"

namespace {

using namespace std::chrono_literals;

struct ChildResult {
  bool exited = false;         // else ended by a signal (POSIX) or an exception (Windows)
  int status = -1;             // exit status, when exited
  int signal = 0;              // the signal, when ended by one (POSIX only)
  bool hung = false;           // still running at the limit, and killed
  platform::ProcessExit exit;  // how it ended, on every platform
  std::string out;
  std::string err;
};

// The child's output with line ends as "\n": a Windows console program
// writes its text streams with "\r\n".
std::string read_output(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string lines = text.str();
  std::string out;
  out.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == '\r' && i + 1 < lines.size() && lines[i + 1] == '\n') continue;
    out += lines[i];
  }
  return out;
}

// Runs tests/programs/harness_demo with `args`, collecting both output streams;
// a child still running after `limit` is killed and reported as hung.
ChildResult run_demo(const std::vector<std::string>& args,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  const std::filesystem::path program =
      std::filesystem::path(QEV_TEST_BIN_DIR) / ("harness_demo" QEV_EXE_SUFFIX);
  // The outputs go to files rather than pipes: a file never fills up and
  // stalls a child that writes more than a pipe holds.
  case_guards::ScratchDir scratch;
  platform::ProcessOptions options;
  options.stdout_file = scratch.path() / "stdout";
  options.stderr_file = scratch.path() / "stderr";
  options.no_core_dump = true;  // the crash cases must not leave core files
  ChildResult result;
  auto child = platform::Process::start(program, args, options);
  if (!child) {
    ADD_FAILURE() << "cannot start " << program << ": " << child.error().message();
    return result;
  }
  auto ended = child->wait_for(limit);
  if (!ended) {
    result.hung = true;
    child->kill();
    ended = child->wait();
  }
  result.exit = *ended;
  result.exited = ended->kind == platform::ProcessExit::Kind::kExited;
  result.status = result.exited ? static_cast<int>(ended->code) : -1;
  result.signal = ended->kind == platform::ProcessExit::Kind::kSignal ||
                          ended->kind == platform::ProcessExit::Kind::kKilled
                      ? static_cast<int>(ended->code)
                      : 0;
  result.out = read_output(*options.stdout_file);
  result.err = read_output(*options.stderr_file);
  return result;
}

struct StatusCase {
  std::vector<std::string> args;
  int status;
  std::string last_out_line;  // empty: no check
};

class HarnessProcess : public testing::TestWithParam<StatusCase> {};

TEST_P(HarnessProcess, EndsWithTheHarnessStatus) {
  const ChildResult child = run_demo(GetParam().args);
  ASSERT_FALSE(child.hung);
  ASSERT_TRUE(child.exited) << child.exit.describe() << "\n" << child.err;
  EXPECT_EQ(child.status, GetParam().status) << child.out << child.err;
  if (!GetParam().last_out_line.empty()) {
    EXPECT_TRUE(child.out.ends_with("\n" + GetParam().last_out_line + "\n")) << child.out;
  }
}

INSTANTIATE_TEST_SUITE_P(HarnessStatuses, HarnessProcess,
                         testing::Values(StatusCase{{"--exact", "demo::passes", "demo::slow"},
                                                    0,
                                                    "result: 2 passed, 0 failed"},
                                         StatusCase{{"--exact", "demo::passes", "demo::fails_check",
                                                     "demo::throws"},
                                                    101,
                                                    "result: 1 passed, 2 failed"},
                                         StatusCase{{"--list", "--exact", "demo::passes"}, 0, ""},
                                         StatusCase{{"--no-such-option"}, 2, ""}));

TEST(HarnessProcess, TimedOutCaseThatNeverReturnsStillEndsTheProcess) {
  const ChildResult child =
      run_demo({"--timeout", "0.3", "--test-threads=1", "--exact", "demo::hangs", "demo::passes"});
  ASSERT_FALSE(child.hung) << child.out;
  ASSERT_TRUE(child.exited) << child.exit.describe();
  EXPECT_EQ(child.status, 101);
  EXPECT_NE(child.out.find("test demo::hangs ... FAILED\n"), std::string::npos) << child.out;
  EXPECT_NE(child.out.find("---- demo::hangs ----\ntimed out after 300ms\n"), std::string::npos)
      << child.out;
  EXPECT_NE(child.out.find("test demo::passes ... ok\n"), std::string::npos) << child.out;
  EXPECT_TRUE(child.out.ends_with("\nresult: 1 passed, 1 failed\n")) << child.out;
}

// Dies by SIGSEGV on POSIX and by the access-violation exception on Windows;
// either way the report names the signal the harness was handed.
TEST(HarnessProcess, CrashNamesTheRunningCasesAndDiesByTheSignal) {
  struct Crash {
    std::vector<std::string> args;
    std::vector<std::string> named;
  };
  const Crash crashes[] = {
      {{"--exact", "demo::crashes"}, {"demo::crashes"}},
      {{"--test-threads=2", "--exact", "demo::crash_with_partner", "demo::partner_sleeps"},
       {"demo::crash_with_partner", "demo::partner_sleeps"}},
  };
  for (const Crash& crash : crashes) {
    const ChildResult child = run_demo(crash.args);
    ASSERT_FALSE(child.hung);
    EXPECT_FALSE(child.exited) << "status " << child.status << "\n" << child.out << child.err;
    const platform::ProcessExit expected = platform::access_violation_exit();
    EXPECT_EQ(child.exit.kind, expected.kind) << child.exit.describe();
    EXPECT_EQ(child.exit.code, expected.code) << child.exit.describe();
    EXPECT_NE(child.err.find("crashed (signal"), std::string::npos) << child.err;
    if (expected.kind == platform::ProcessExit::Kind::kException) {
      EXPECT_NE(child.err.find("EXCEPTION_ACCESS_VIOLATION"), std::string::npos) << child.err;
    }
    for (const std::string& name : crash.named) {
      EXPECT_NE(child.err.find("\n    " + name + "\n"), std::string::npos) << child.err;
    }
    EXPECT_EQ(child.err.find("demo::passes"), std::string::npos);
  }
}

// Other ways a case can kill the process. Each is reported once, naming the
// case; on Windows the report begins with the structured exception's own
// name. An abort is the C runtime's SIGABRT on both.
TEST(HarnessProcess, StackOverflowAndAbortAreReported) {
  struct Crash {
    const char* name;
    const char* exception_name;  // Windows only; nullptr: not an exception
    const char* signal_text;
  };
  const Crash crashes[] = {
      {"demo::overflows_stack", "EXCEPTION_STACK_OVERFLOW", "crashed (signal"},
      {"demo::aborts", nullptr, "SIGABRT"},
  };
  for (const Crash& crash : crashes) {
    SCOPED_TRACE(crash.name);
    const ChildResult child = run_demo({"--exact", crash.name});
    ASSERT_FALSE(child.hung);
    EXPECT_FALSE(child.exited && child.status == 0) << child.exit.describe();
    if (platform::kIsWindows && crash.exception_name != nullptr) {
      EXPECT_EQ(child.exit.kind, platform::ProcessExit::Kind::kException) << child.exit.describe();
      EXPECT_NE(child.err.find(crash.exception_name), std::string::npos) << child.err;
    }
    // A POSIX worker thread reports its own stack overflow only with a
    // signal stack of its own; without one it dies by SIGSEGV unreported.
    if (platform::kIsWindows || crash.exception_name == nullptr) {
      EXPECT_NE(child.err.find(crash.signal_text), std::string::npos) << child.err;
      EXPECT_NE(child.err.find(std::string("\n    ") + crash.name + "\n"), std::string::npos)
          << child.err;
    }
  }
}

}  // namespace
