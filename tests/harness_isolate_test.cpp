// --isolate, --repeat and --until-fail: the runner (tests/programs/harness_demo)
// as a child process, its cases in children of their own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "harness_run.hpp"
#include "qev/platform/clock.hpp"
#include "qev/platform/internal/env.hpp"
#include "qev/platform/internal/path.hpp"
#include "selfcheck/case_guards.hpp"
#include "selfcheck/harness/runner.hpp"
#include "selfcheck/platform/os.hpp"
#include "selfcheck/platform/process.hpp"
#include "selfcheck/platform/temp_dir.hpp"
#include "xml_structure.hpp"

namespace {

namespace fs = std::filesystem;

using IsolateRun = test_support::ChildRun;

std::string isolate_read_text(const fs::path& file) {
  return test_support::plain_line_ends(test_support::read_text(file));
}

// Runs harness_demo with `args` and waits (at most two minutes, then kills it).
IsolateRun isolate_run_demo(const std::vector<std::string>& args) {
  return test_support::run_child(test_support::harness_demo_program(), args);
}

// The JSON events of a --format json run, by the name of the case they are
// about; the suite's last event under "".
std::map<std::string, nlohmann::json> isolate_finished_events(const std::string& out) {
  std::map<std::string, nlohmann::json> events;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(event.is_object()) << "not a JSON object: " << line;
    if (!event.is_object()) continue;
    if (event["type"] == "suite" && event["event"] != "started") events[""] = event;
    if (event["type"] == "test" && event["event"] != "started")
      events[event["name"].get<std::string>()] = event;
  }
  return events;
}

// How a crash of each kind is named: by the signal on POSIX; by the
// structured exception on Windows, where abort() is the C runtime's SIGABRT.
struct CrashCause {
  std::string name;
  std::string posix;
  std::string windows;
};

const CrashCause kCrashCauses[] = {
    {"demo::crashes", "the child process crashed (signal 11, SIGSEGV)",
     "the child process crashed (exception 0xC0000005, EXCEPTION_ACCESS_VIOLATION)"},
    {"demo::aborts", "the child process crashed (signal 6, SIGABRT)",
     "the child process crashed (signal 22, SIGABRT)"},
    {"demo::overflows_stack", "the child process crashed (signal 11, SIGSEGV)",
     "the child process crashed (exception 0xC00000FD, EXCEPTION_STACK_OVERFLOW)"},
    {"ends::exits_with_success",
     "the child process was ended by a call to exit() while the case was running",
     "the child process was ended by a call to exit() while the case was running"},
};

class HarnessIsolate : public testing::Test {
 protected:
  void SetUp() override { dir_ = test_support::make_test_dir("harness-isolate"); }
  void TearDown() override { test_support::remove_test_dir(dir_); }
  fs::path dir_;
};

TEST_F(HarnessIsolate, CrashesAbortsAndExitsFailOnlyTheirOwnCases) {
  std::vector<std::string> args = {"--isolate",
                                   "--test-threads=2",
                                   "--format",
                                   "json",
                                   "--junit",
                                   (dir_ / "r.xml").string(),
                                   "--exact",
                                   "demo::passes",
                                   "demo::fails_check",
                                   "demo::slow",
                                   "iso::prints_and_passes"};
  for (const CrashCause& cause : kCrashCauses) args.push_back(cause.name);
  const IsolateRun run = isolate_run_demo(args);
  ASSERT_TRUE(run.exited) << run.how << "\n" << run.out << run.err;
  EXPECT_EQ(run.status, 101) << run.out << run.err;

  std::map<std::string, nlohmann::json> events = isolate_finished_events(run.out);
  EXPECT_EQ(events.size(), 9u) << run.out;  // eight cases and the suite
  for (const char* name : {"demo::passes", "demo::slow", "iso::prints_and_passes"})
    EXPECT_EQ(events[name]["event"], "ok") << name << "\n" << run.out;
  EXPECT_EQ(events["demo::fails_check"]["event"], "failed");
  // A failed check's place comes back from the child.
  EXPECT_TRUE(events["demo::fails_check"]["file"].get<std::string>().ends_with("harness_demo.cpp"))
      << run.out;
  EXPECT_GT(events["demo::fails_check"]["line"].get<int>(), 0);
  for (const CrashCause& cause : kCrashCauses) {
    SCOPED_TRACE(cause.name);
    const nlohmann::json& event = events[cause.name];
    EXPECT_EQ(event["event"], "failed");
    const std::string message = event["message"].get<std::string>();
    EXPECT_TRUE(
        message.starts_with(qev::selfcheck::platform::kIsWindows ? cause.windows : cause.posix))
        << message;
    EXPECT_FALSE(event.contains("file")) << event;
  }
  EXPECT_EQ(events[""]["event"], "failed");
  EXPECT_EQ(events[""]["passed"], 3);
  EXPECT_EQ(events[""]["failed"], 5);

  const std::string xml = isolate_read_text(dir_ / "r.xml");
  EXPECT_EQ(test_support::xml_structure_error(xml), "") << xml;
  EXPECT_NE(xml.find("tests=\"8\" failures=\"5\" errors=\"0\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<failure type=\"failure\" message=\"" +
                     std::string(qev::selfcheck::platform::kIsWindows ? kCrashCauses[0].windows
                                                                      : kCrashCauses[0].posix) +
                     "\">"),
            std::string::npos)
      << xml;
}

// The pretty report, with what a failed child printed, cut off past 1 MiB;
// a passing child's output is not shown.
TEST_F(HarnessIsolate, PrettyReportShowsAFailedChildsOutput) {
  const IsolateRun run =
      isolate_run_demo({"--isolate", "--exact", "iso::prints_and_fails", "iso::prints_and_passes",
                        "iso::prints_a_lot", "demo::crashes"});
  ASSERT_TRUE(run.exited) << run.how << "\n" << run.err;
  EXPECT_EQ(run.status, 101);
  EXPECT_TRUE(run.out.ends_with("\nresult: 1 passed, 3 failed\n")) << run.out.substr(0, 4000);
  EXPECT_NE(run.out.find("---- iso::prints_and_fails ----\nfailed after printing\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("output of the child process:\nsaid on standard output\nsaid on "
                         "standard error\n"),
            std::string::npos)
      << run.out.substr(0, 4000);
  EXPECT_EQ(run.out.find("a passing case's chatter"), std::string::npos);
  EXPECT_NE(run.out.find("[output cut off after 1048576 of "), std::string::npos);
  EXPECT_LT(run.out.size(), std::size_t{1100} * 1024);
  // The child's own crash report is part of its output.
  EXPECT_NE(run.out.find("crashed (signal"), std::string::npos);
  EXPECT_NE(run.out.find("\n    demo::crashes\n"), std::string::npos);
}

// A timeout is a timeout whether the case ran in process or in a child
// killed at the deadline: yellow on the terminal, and in JUnit never an
// error (a retried one, which only --isolate retries, is type="timeout").
TEST_F(HarnessIsolate, TimeoutIsReportedAlikeInProcessAndIsolated) {
  const std::vector<std::string> modes[] = {{}, {"--isolate"}};
  for (const std::vector<std::string>& mode : modes) {
    const bool isolated = !mode.empty();
    SCOPED_TRACE(isolated ? "isolated" : "in process");
    const fs::path junit = dir_ / "timeout.xml";
    std::vector<std::string> args = {"--timeout", "0.5",        "--retries", "1",
                                     "--color",   "always",     "--junit",   junit.string(),
                                     "--exact",   "demo::hangs"};
    args.insert(args.begin(), mode.begin(), mode.end());
    const IsolateRun run = isolate_run_demo(args);
    ASSERT_TRUE(run.exited) << run.how << "\n" << run.err;
    EXPECT_EQ(run.status, 101);
    EXPECT_NE(run.out.find("test demo::hangs ... \x1b[33mFAILED\x1b[0m"), std::string::npos)
        << run.out;
    const std::string xml = isolate_read_text(junit);
    EXPECT_NE(xml.find("<failure type=\"failure\" message=\"timed out after 500ms\">"),
              std::string::npos)
        << xml;
    EXPECT_EQ(xml.find("type=\"error\""), std::string::npos) << xml;
    EXPECT_EQ(xml.find("<rerunError type=\"timeout\" message=\"timed out after 500ms\">") !=
                  std::string::npos,
              isolated)
        << xml;
  }
}

// The runner's temporary directory is this test's; once the run is over it
// is empty again, and the hung child is gone.
TEST_F(HarnessIsolate, TimedOutChildIsKilledAndItsScratchDirectoryRemoved) {
  const std::string temp = qev::platform::path_to_utf8(dir_).value();
  IsolateRun run;
  {
    std::lock_guard lock(qev::case_guards::ENV_LOCK);
    qev::case_guards::EnvSnapshot env(std::vector<std::string_view>{"TMPDIR", "TMP", "TEMP"});
    for (const char* name : {"TMPDIR", "TMP", "TEMP"})
      ASSERT_TRUE(qev::platform::set_env(name, temp));
    run = isolate_run_demo({"--isolate", "--timeout", "1", "--test-threads=2", "--exact",
                            "iso::scratch_then_hangs", "demo::passes"});
  }
  ASSERT_TRUE(run.exited) << run.how << "\n" << run.err;
  EXPECT_EQ(run.status, 101);
  EXPECT_NE(run.out.find("---- iso::scratch_then_hangs ----\ntimed out after 1s\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("test demo::passes ... ok\n"), std::string::npos) << run.out;
  // The case said where it ran: the child went with its directory.
  const std::size_t pid_at = run.out.find("\npid ");
  const std::size_t scratch_at = run.out.find("\nscratch ");
  const std::size_t end_at = run.out.find("\nend\n");
  ASSERT_NE(pid_at, std::string::npos) << run.out;
  ASSERT_NE(scratch_at, std::string::npos) << run.out;
  ASSERT_NE(end_at, std::string::npos) << run.out;
  const auto pid = static_cast<std::uint32_t>(std::stoul(run.out.substr(pid_at + 5)));
  EXPECT_FALSE(qev::selfcheck::platform::process_exists(pid));
  const std::string scratch = run.out.substr(scratch_at + 9, end_at - scratch_at - 9);
  EXPECT_TRUE(scratch.starts_with(temp)) << scratch;
  EXPECT_FALSE(fs::exists(qev::platform::path_from_utf8(scratch).value())) << scratch;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

// --- repeated runs -----------------------------------------------------------

struct RepeatRow {
  std::vector<std::string> args;
  std::vector<std::string> expected;  // lines that must be in the output, in order
  int status;
};

class HarnessRepeat : public testing::TestWithParam<RepeatRow> {};

TEST_P(HarnessRepeat, CountsEachCasesRuns) {
  const IsolateRun run = isolate_run_demo(GetParam().args);
  ASSERT_TRUE(run.exited) << run.how << "\n" << run.err;
  EXPECT_EQ(run.status, GetParam().status) << run.out << run.err;
  std::size_t at = 0;
  for (const std::string& line : GetParam().expected) {
    const std::size_t found = run.out.find("\n" + line + "\n", at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << run.out;
    at = found + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, HarnessRepeat,
    testing::Values(
        RepeatRow{{"--repeat", "3", "--exact", "demo::passes", "demo::fails_check"},
                  {"repetition 2 of 3", "repetition 3 of 3",
                   "runs per case over 3 repetitions:", "    demo::fails_check: 0 passed, 3 failed",
                   "    demo::passes: 3 passed, 0 failed",
                   "result over 3 repetitions: 3 passed, 3 failed"},
                  101},
        RepeatRow{{"--isolate", "--repeat=3", "--exact", "demo::passes", "demo::crashes"},
                  {"runs per case over 3 repetitions:", "    demo::crashes: 0 passed, 3 failed",
                   "    demo::passes: 3 passed, 0 failed",
                   "result over 3 repetitions: 3 passed, 3 failed"},
                  101},
        // In one process the case's counter goes on: its third run fails.
        RepeatRow{
            {"--until-fail", "--exact", "demo::passes", "iso::fails_third_time"},
            {"repetition 3", "test iso::fails_third_time ... FAILED",
             "runs per case over 3 repetitions:", "    iso::fails_third_time: 2 passed, 1 failed",
             "result over 3 repetitions: 5 passed, 1 failed"},
            101},
        // Each child starts the count afresh, so it never fails.
        RepeatRow{
            {"--isolate", "--until-fail", "--repeat", "4", "--exact", "iso::fails_third_time"},
            {"repetition 4 of 4", "    iso::fails_third_time: 4 passed, 0 failed"},
            0}));

// --- in this process: options and seeds -------------------------------------

void isolate_test_passes() {}

constexpr qev::harness::Case kIsolateTestCases[] = {
    {"rep::a", isolate_test_passes},
    {"rep::b", isolate_test_passes},
    {"rep::c", isolate_test_passes},
};

TEST(HarnessRepeatOptions, BadCountsAreRefusedInOneLine) {
  struct Bad {
    std::string value;
    std::string why;
  };
  const Bad bad[] = {
      {"0", "expected a number of repetitions, at least 1"},
      {"-1", "expected a number of repetitions, at least 1"},
      {"x", "expected a number of repetitions, at least 1"},
      {"", "expected a number of repetitions, at least 1"},
      {"99999999999999999999", "the number is too large; the largest accepted is 4294967295"},
  };
  for (const Bad& b : bad) {
    const test_support::RunOutput run =
        test_support::run_cases(kIsolateTestCases, {"--repeat=" + b.value}, "rep");
    EXPECT_EQ(run.status, qev::harness::kExitUsage) << b.value;
    EXPECT_EQ(run.err,
              "error: invalid value '" + b.value + "' for --repeat: " + b.why + " (see --help)\n");
    EXPECT_EQ(run.out, "");
  }
}

// Each repetition prints the seed of its order; a given seed gives the same
// seeds again.
TEST(HarnessRepeatOptions, EachRepetitionPrintsItsSeed) {
  const auto seeds = [](const std::string& out) {
    std::vector<std::string> found;
    for (std::size_t at = out.find("shuffle seed: "); at != std::string::npos;
         at = out.find("shuffle seed: ", at + 1)) {
      found.push_back(out.substr(at + 14, out.find('\n', at) - at - 14));
    }
    return found;
  };
  const std::vector<std::string> args = {"--test-threads=1", "--repeat", "3", "--shuffle-seed",
                                         "7"};
  const std::vector<std::string> first =
      seeds(test_support::run_cases(kIsolateTestCases, args, "rep").out);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], "7");
  EXPECT_NE(first[1], first[0]);
  EXPECT_NE(first[2], first[1]);
  EXPECT_EQ(seeds(test_support::run_cases(kIsolateTestCases, args, "rep").out), first);
  // A printed seed repeats its repetition's order.
  const auto order = [](const std::string& out, std::size_t skip) {
    std::string names;
    std::size_t at = 0;
    for (std::size_t i = 0; i <= skip; ++i) at = out.find("shuffle seed: ", at + 1);
    for (int i = 0; i < 3; ++i) {
      at = out.find("test rep::", at);
      names += out.substr(at + 5, 6);
      at += 1;
    }
    return names;
  };
  const std::string repeated = test_support::run_cases(kIsolateTestCases, args, "rep").out;
  const std::string alone =
      test_support::run_cases(kIsolateTestCases, {"--test-threads=1", "--shuffle-seed", first[2]},
                              "rep")
          .out;
  EXPECT_EQ(order(repeated, 2), order(alone, 0)) << repeated << alone;
}

}  // namespace
