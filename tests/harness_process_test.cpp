// The harness as a whole process (tests/programs/harness_demo): exit
// statuses through run_main, ending while a case never returns, the crash
// report, and the reports left when a case ends the process mid-run.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "qev/platform/clock.hpp"
#include "selfcheck/case_guards.hpp"
#include "selfcheck/platform/os.hpp"
#include "selfcheck/platform/process.hpp"
#include "selfcheck/platform/temp_dir.hpp"
#include "support/platform/special_files.hpp"
#include "xml_structure.hpp"

namespace {

using namespace std::chrono_literals;

using ChildResult = test_support::ChildRun;

// Runs tests/programs/harness_demo with `args`, collecting both output streams;
// a child still running after `limit` is killed and reported as hung.
ChildResult run_demo(const std::vector<std::string>& args,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  return test_support::run_child(test_support::harness_demo_program(), args, {.limit = limit});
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
    const qev::selfcheck::platform::ProcessExit expected =
        qev::selfcheck::platform::access_violation_exit();
    EXPECT_EQ(child.exit.kind, expected.kind) << child.exit.describe();
    EXPECT_EQ(child.exit.code, expected.code) << child.exit.describe();
    EXPECT_NE(child.err.find("crashed (signal"), std::string::npos) << child.err;
    if (expected.kind == qev::selfcheck::platform::ProcessExit::Kind::kException) {
      EXPECT_NE(child.err.find("EXCEPTION_ACCESS_VIOLATION"), std::string::npos) << child.err;
    }
    for (const std::string& name : crash.named) {
      EXPECT_NE(child.err.find("\n    " + name + "\n"), std::string::npos) << child.err;
    }
    EXPECT_EQ(child.err.find("demo::passes"), std::string::npos);
  }
}

// Other ways a case can kill the process. Each is reported once, naming the
// running cases; on Windows the report begins with the structured
// exception's own name. An abort is the C runtime's SIGABRT on both. A stack
// overflow is reported only because every worker thread, a replacement
// started after a timeout included, has a crash stack of its own.
TEST(HarnessProcess, StackOverflowAndAbortAreReported) {
  struct Crash {
    std::vector<std::string> args;
    std::vector<std::string> named;
    const char* exception_name;  // Windows only; nullptr: not an exception
    const char* signal_text;
  };
  const Crash crashes[] = {
      {{"--exact", "demo::overflows_stack"},
       {"demo::overflows_stack"},
       "EXCEPTION_STACK_OVERFLOW",
       "crashed (signal"},
      {{"--timeout", "0.3", "--test-threads=1", "--exact", "demo::hangs", "ends::overflows_stack"},
       {"demo::hangs", "ends::overflows_stack"},
       "EXCEPTION_STACK_OVERFLOW",
       "crashed (signal"},
      {{"--exact", "demo::aborts"}, {"demo::aborts"}, nullptr, "SIGABRT"},
  };
  for (const Crash& crash : crashes) {
    SCOPED_TRACE(crash.named.back());
    const ChildResult child = run_demo(crash.args);
    ASSERT_FALSE(child.hung);
    EXPECT_FALSE(child.exited && child.status == 0) << child.exit.describe();
    if (qev::selfcheck::platform::kIsWindows && crash.exception_name != nullptr) {
      EXPECT_EQ(child.exit.kind, qev::selfcheck::platform::ProcessExit::Kind::kException)
          << child.exit.describe();
      EXPECT_NE(child.err.find(crash.exception_name), std::string::npos) << child.err;
    }
    EXPECT_NE(child.err.find(crash.signal_text), std::string::npos) << child.err;
    for (const std::string& name : crash.named) {
      EXPECT_NE(child.err.find("\n    " + name + "\n"), std::string::npos) << child.err;
    }
  }
}

// --- a case that ends the process in the middle of the run ------------------

// A directory for report files, removed at the end of the test.
class HarnessProcessReports : public testing::Test {
 protected:
  void SetUp() override { dir_ = test_support::make_test_dir("harness-process"); }
  void TearDown() override { test_support::remove_test_dir(dir_); }

  static std::string read(const std::filesystem::path& path) {
    return test_support::read_text(path);
  }

  // The JUnit file holds one whole, well-formed document with exactly
  // `testcases` <testcase> elements.
  static void expect_complete_junit(const std::filesystem::path& path, std::size_t testcases) {
    const std::string xml = read(path);
    EXPECT_EQ(test_support::xml_structure_error(xml), "") << xml;
    EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites ")) << xml;
    EXPECT_TRUE(xml.ends_with("  </testsuite>\n</testsuites>\n")) << xml;
    std::size_t count = 0;
    for (std::size_t at = xml.find("<testcase "); at != std::string::npos;
         at = xml.find("<testcase ", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, testcases) << xml;
  }

  // The report of a run of "demo::passes", "demo::fails_check" and one case that
  // did not finish: complete, with the two finished cases as they ended and
  // one error. Returns the document.
  static std::string expect_report_of_broken_run(const std::filesystem::path& junit) {
    expect_complete_junit(junit, 3);
    const std::string xml = read(junit);
    EXPECT_NE(xml.find("tests=\"3\" failures=\"1\" errors=\"1\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<testcase classname=\"demo\" name=\"passes\" time=\""), std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<failure type=\"failure\" message=\"arithmetic is off\">"),
              std::string::npos)
        << xml;
    return xml;
  }

  std::filesystem::path dir_;
};

TEST_F(HarnessProcessReports, ExitMidRunFailsNamesTheRunningCasesAndCompletesTheJunit) {
  struct Ending {
    std::string name;
    std::string call;  // as the report names it
  };
  const Ending endings[] = {
      {"ends::exits_with_success", "exit()"},
      {"ends::exits_from_its_own_thread", "exit()"},
#ifndef _WIN32
      // The C runtime of the Windows build has no quick_exit.
      {"ends::quick_exits_with_success", "quick_exit()"},
#endif
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    const std::filesystem::path junit = dir_ / "report.xml";
    const ChildResult child = run_demo({"--test-threads=1", "--junit", junit.string(), "--exact",
                                        "demo::fails_check", "demo::passes", ending.name});
    ASSERT_FALSE(child.hung);
    ASSERT_TRUE(child.exited) << child.exit.describe() << "\n" << child.err;
    EXPECT_EQ(child.status, 101) << child.out << child.err;
    EXPECT_NE(child.out.find("test demo::passes ... ok\n"), std::string::npos) << child.out;
    EXPECT_NE(child.err.find("the process was ended by a call to " + ending.call +
                             " while running:\n    " + ending.name + "\n"),
              std::string::npos)
        << child.err;

    const std::string xml = expect_report_of_broken_run(junit);
    const std::string short_name = ending.name.substr(ending.name.rfind(':') + 1);
    EXPECT_NE(xml.find("name=\"" + short_name + "\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<error type=\"exit\" message=\"the process was ended by a call to " +
                       ending.call + " while the case was running\"/>"),
              std::string::npos)
        << xml;
  }
}

TEST_F(HarnessProcessReports, TimedOutCaseStillRunningAtTheExitIsListedOnce) {
  const std::filesystem::path junit = dir_ / "report.xml";
  const ChildResult child =
      run_demo({"--timeout", "0.3", "--test-threads=1", "--junit", junit.string(), "--exact",
                "demo::hangs", "ends::exits_with_success"});
  ASSERT_FALSE(child.hung);
  ASSERT_TRUE(child.exited) << child.exit.describe() << "\n" << child.err;
  EXPECT_EQ(child.status, 101);
  expect_complete_junit(junit, 2);
  const std::string xml = read(junit);
  EXPECT_NE(xml.find("message=\"timed out after 300ms\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<error type=\"exit\""), std::string::npos) << xml;
  EXPECT_EQ(xml.find("file="), std::string::npos) << xml;
}

TEST_F(HarnessProcessReports, CrashLeavesACompleteJunitWithTheRunningCaseAsAnError) {
  const std::filesystem::path junit = dir_ / "report.xml";
  const ChildResult child = run_demo({"--test-threads=1", "--junit", junit.string(), "--exact",
                                      "demo::fails_check", "demo::passes", "ends::crashes"});
  ASSERT_FALSE(child.hung);
  EXPECT_FALSE(child.exited) << "status " << child.status << "\n" << child.err;
  const qev::selfcheck::platform::ProcessExit expected =
      qev::selfcheck::platform::access_violation_exit();
  EXPECT_EQ(child.exit.kind, expected.kind) << child.exit.describe();
  EXPECT_EQ(child.exit.code, expected.code) << child.exit.describe();
  expect_complete_junit(junit, 3);
  const std::string xml = read(junit);
  EXPECT_NE(xml.find("tests=\"3\" failures=\"1\" errors=\"1\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<testcase classname=\"ends\" name=\"crashes\" time=\""), std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<error type=\"crash\" message=\"the process crashed (signal " +
                     std::to_string(SIGSEGV) + ", SIGSEGV) while the case was running\"/>"),
            std::string::npos)
      << xml;
  // The failed check finished before the crash and keeps its place; the
  // crashed case has none.
  EXPECT_NE(xml.find("name=\"fails_check\" time=\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("harness_demo.cpp\" line=\""), std::string::npos) << xml;
  const std::size_t crashed = xml.find("name=\"crashes\"");
  ASSERT_NE(crashed, std::string::npos) << xml;
  EXPECT_EQ(xml.substr(crashed, xml.find('>', crashed) - crashed).find("file="), std::string::npos)
      << xml;
}

// The crash hook writes the report as the end of a run does: a new file
// renamed over the name, so a link planted there is replaced and the file it
// pointed to is left as it was.
TEST_F(HarnessProcessReports, CrashReportReplacesALinkAtTheNameRatherThanWritingThroughIt) {
  const std::filesystem::path victim = dir_ / "victim.txt";
  std::ofstream(victim) << "not a report";
  const std::filesystem::path junit = dir_ / "report.xml";
  if (auto made = qev::platform::make_symlink(victim, junit); !made)
    GTEST_SKIP() << "cannot make a symbolic link here: "
                 << qev::platform::no_link_reason(made.error());
  const ChildResult child = run_demo(
      {"--test-threads=1", "--junit", junit.string(), "--exact", "demo::passes", "ends::crashes"});
  ASSERT_FALSE(child.hung);
  EXPECT_FALSE(child.exited) << "status " << child.status << "\n" << child.err;
  EXPECT_EQ(read(victim), "not a report");
  EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(junit)));
  expect_complete_junit(junit, 2);
  // Nothing is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 2u);
}

#ifndef _WIN32
// Standard output takes the report, as /dev/stdout and through a link to it;
// the link stays.
TEST_F(HarnessProcessReports, StandardOutputTakesTheReportDirectlyOrThroughALink) {
  const std::filesystem::path link = dir_ / "out.xml";
  ASSERT_TRUE(qev::platform::make_symlink("/dev/stdout", link));
  for (const std::filesystem::path& report : {std::filesystem::path("/dev/stdout"), link}) {
    SCOPED_TRACE(report.string());
    const ChildResult child = run_demo({"--junit", report.string(), "--exact", "demo::passes"});
    ASSERT_TRUE(child.exited) << child.exit.describe() << "\n" << child.err;
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_NE(child.out.find("<testcase classname=\"demo\" name=\"passes\""), std::string::npos)
        << child.out;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(link)));
}
#endif

// The crash hook writes a new file and renames it over the name even when
// a link appears at the name during the run, after the start of the run
// cleared it: the file the link points to is left as it was.
TEST_F(HarnessProcessReports, CrashReportReplacesALinkPlantedDuringTheRun) {
  const std::filesystem::path victim = dir_ / "victim.txt";
  std::ofstream(victim) << "not a report";
  const std::filesystem::path probe = dir_ / "probe";
  if (auto made = qev::platform::make_symlink(victim, probe); !made)
    GTEST_SKIP() << "cannot make a symbolic link here: "
                 << qev::platform::no_link_reason(made.error());
  std::filesystem::remove(probe);
  const std::filesystem::path junit = dir_ / "report.xml";
  const ChildResult child =
      test_support::run_child(test_support::harness_demo_program(),
                              {"--test-threads=1", "--junit", junit.string(), "--exact",
                               "demo::passes", "ends::plants_link_then_crashes"},
                              {.env = {{"HARNESS_DEMO_LINK_AT", junit.string()},
                                       {"HARNESS_DEMO_LINK_TO", victim.string()}}});
  ASSERT_FALSE(child.hung);
  EXPECT_FALSE(child.exited) << "status " << child.status << "\n" << child.err;
  EXPECT_EQ(read(victim), "not a report");
  EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(junit)));
  expect_complete_junit(junit, 2);
  EXPECT_NE(read(junit).find("<error type=\"crash\""), std::string::npos) << read(junit);
}

// A report that cannot be written whole (here a file-size limit cuts the
// write short) never takes the name, at the end of a run or in the crash
// hook: nothing stands there rather than a cut document. The end of a run
// says so and removes the cut one; the crash hook leaves it under another
// name.
TEST_F(HarnessProcessReports, ReportCutShortDoesNotTakeTheName) {
  if (qev::selfcheck::platform::kIsWindows)
    GTEST_SKIP() << "no file-size limit to cut a write short";
  struct Ending {
    std::vector<std::string> cases;
    bool crashes;
  };
  const Ending endings[] = {{{"demo::passes"}, false}, {{"demo::passes", "ends::crashes"}, true}};
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.cases.back());
    const std::filesystem::path junit = dir_ / "report.xml";
    std::ofstream(junit) << "<stale/>";
    std::vector<std::string> args = {"--test-threads=1", "--junit", junit.string(), "--exact"};
    args.insert(args.end(), ending.cases.begin(), ending.cases.end());
    const ChildResult child = test_support::run_child(
        test_support::harness_demo_program(), args, {.env = {{"HARNESS_DEMO_FILE_LIMIT", "200"}}});
    ASSERT_FALSE(child.hung);
    EXPECT_EQ(child.exited, !ending.crashes) << child.how << "\n" << child.err;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(junit))) << read(junit);
    if (!ending.crashes) {
      EXPECT_EQ(child.status, 101) << child.err;
      EXPECT_NE(child.err.find("error: could not write the JUnit report"), std::string::npos)
          << child.err;
    }
    bool cut_left = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      cut_left = cut_left || std::filesystem::file_size(entry.path()) == 200;
      std::filesystem::remove(entry.path());
    }
    EXPECT_EQ(cut_left, ending.crashes);
  }
}

// A run stopped by SIGTERM or SIGINT (Ctrl-C) names the running case, leaves
// the report of what ran (the finished cases with their results, the
// running one as an error of type "stopped"), and ends by the signal.
TEST_F(HarnessProcessReports, StoppedRunLeavesTheReportOfWhatRanAndEndsByTheSignal) {
  struct Stop {
    bool interrupt;
    int signal_number;
    std::string name;
  };
  for (const Stop& stop : {Stop{false, SIGTERM, "SIGTERM"}, Stop{true, SIGINT, "SIGINT"}}) {
    SCOPED_TRACE(stop.name);
    const std::filesystem::path junit = dir_ / "report.xml";
    std::ofstream(junit) << "<stale/>";
    const std::filesystem::path started = dir_ / "started";
    std::filesystem::remove(started);
    qev::case_guards::ScratchDir scratch;
    qev::selfcheck::platform::ProcessOptions process;
    process.stdout_file = scratch.path() / "stdout";
    process.stderr_file = scratch.path() / "stderr";
    auto child =
        test_support::start_child(test_support::harness_demo_program(),
                                  {"--test-threads=1", "--junit", junit.string(), "--exact",
                                   "demo::fails_check", "demo::passes", "ends::waits_for_a_stop"},
                                  {.env = {{"HARNESS_DEMO_STARTED", started.string()}}}, process);
    ASSERT_TRUE(child) << child.error().message();
    const auto give_up = qev::platform::monotonic_now() + 60s;
    while (!std::filesystem::exists(started) && !child->poll() &&
           qev::platform::monotonic_now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(std::filesystem::exists(started)) << "the waiting case never started";
    if (auto asked = child->request_stop(stop.interrupt); !asked) {
      child->kill();
      GTEST_SKIP() << "cannot ask a process to stop here: "
                   << (asked.error() == std::errc::operation_not_supported
                           ? "this system sends no stop request to one process"
                           : asked.error().message());
    }
    const std::optional<qev::selfcheck::platform::ProcessExit> ended = child->wait_for(60s);
    ASSERT_TRUE(ended) << "still running after the stop";
    EXPECT_EQ(ended->kind, qev::selfcheck::platform::ProcessExit::Kind::kSignal)
        << ended->describe();
    EXPECT_EQ(ended->code, static_cast<std::uint32_t>(stop.signal_number)) << ended->describe();
    const std::string err = read(*process.stderr_file);
    EXPECT_NE(err.find("the run was stopped by " + stop.name +
                       " while running:\n    ends::waits_for_a_stop\n"),
              std::string::npos)
        << err;

    const std::string xml = expect_report_of_broken_run(junit);
    EXPECT_NE(xml.find("<testcase classname=\"ends\" name=\"waits_for_a_stop\" time=\""),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<error type=\"stopped\" message=\"the run was stopped by " + stop.name +
                       " before the case finished\"/>"),
              std::string::npos)
        << xml;
  }
}

TEST_F(HarnessProcessReports, ProcessKilledOutrightLeavesNoReportRatherThanAHalfOne) {
  const std::filesystem::path junit = dir_ / "report.xml";
  std::ofstream(junit) << "<stale/>";  // an earlier run's report must not stand
  const ChildResult child =
      run_demo({"--junit", junit.string(), "--exact", "demo::hangs"}, std::chrono::seconds(1));
  EXPECT_TRUE(child.hung);
  EXPECT_FALSE(std::filesystem::exists(junit)) << read(junit);
}

}  // namespace
