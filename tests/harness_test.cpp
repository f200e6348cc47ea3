// The case runner against registries of its own, with cases that fail in
// every way a case can.
#include "selfcheck/harness/runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "harness_run.hpp"
#include "qev/platform/clock.hpp"
#include "qev/platform/internal/env.hpp"
#include "selfcheck/harness/check.hpp"
#include "selfcheck/harness/pool.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qev::harness::Case;

using test_support::RunOutput;

// The suite name given here is the program name that the usage line of --help must show.
RunOutput run_harness(std::span<const Case> cases, const std::vector<std::string>& args) {
  return test_support::run_cases(cases, args, "harness_test");
}

// getline drops the newline and yields no extra element after a final one, while blank lines in
// between are kept: "a\n\nb\n" gives "a", "" and "b". Tests index and count lines on that basis.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The names from the "test NAME ... ok|FAILED" lines, in printed order.
std::vector<std::string> reported_names(const std::string& out) {
  std::vector<std::string> names;
  // The views point into the temporary vector, which lives until the loop ends; the names are
  // copied into strings before that.
  for (std::string_view line : lines_of(out)) {
    if (!line.starts_with("test ")) continue;
    // The outcome must end the line, so lines with a time suffix from --report-time are not picked
    // up.
    for (std::string_view outcome : {" ... ok", " ... FAILED"}) {
      if (line.ends_with(outcome)) {
        // 5 is the length of "test ". For "test t::pass_a ... ok", 21 characters less 5 and 7
        // leave the 9 of "t::pass_a".
        names.emplace_back(line.substr(5, line.size() - 5 - outcome.size()));
      }
    }
  }
  return names;
}

// Replaces the run time in "N filtered out; finished in 1.23s" with "T" so
// that whole outputs can be compared.
std::string without_time(const std::string& out) {
  static constexpr std::string_view kFinished = " filtered out; finished in ";
  std::string text = out;
  const std::size_t at = text.find(kFinished);
  // Text without the marker comes back unchanged, so a comparison with the expected output fails
  // visibly.
  if (at == std::string::npos) return text;
  const std::size_t start = at + kFinished.size();
  std::size_t end = start;
  // Stops at the first character that is neither digit nor dot, which keeps the unit: "finished in
  // 0.01s" becomes "finished in Ts". The cast is needed because isdigit is undefined for negative
  // char values.
  while (end < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) {
    ++end;
  }
  // Built anew rather than with replace(), which g++ 12 flags with a false
  // -Wrestrict at -O2 and above.
  std::string shown(text, 0, start);
  shown += 'T';
  shown.append(text, end);
  return shown;
}

std::string last_line(const std::string& out) {
  const auto lines = lines_of(out);
  return lines.empty() ? std::string() : lines.back();
}

// --- a registry with every kind of outcome ---------------------------------

struct FailsOnCleanup {
  // Destructors are noexcept by default, so a throwing check here would end the process.
  // fail_current_case records the failure and returns, which also works while another exception is
  // unwinding.
  ~FailsOnCleanup() { qev::harness::fail_current_case("cleanup failed"); }
};

void passes() {}
void fails_check() {
  CASE_CHECK(1 + 1 == 3);
}
void fails_eq() {
  CASE_CHECK_EQ(std::string("left"), std::string("right"), "texts differ");
}
void throws_std() {
  throw std::runtime_error("library gave up");
}
// Not derived from std::exception, so the runner has no what() to print and must report a fixed
// text instead.
void throws_int() {
  throw 42;
}
// The failure arrives after the last statement of the body, so a normal return alone must not
// count as a pass.
void cleanup_fails_after_return() {
  FailsOnCleanup cleanup;
}
// Fails twice: the check throws, then unwinding destroys the guard. Both messages must be kept,
// the body's first.
void cleanup_fails_while_unwinding() {
  FailsOnCleanup cleanup;
  CASE_CHECK(false, "body failed");
}

// Keep this sorted by name, because a test below compares sorted output with this order directly.
// The two passing and six failing cases are also counted in the expected summaries, so a new entry
// changes those numbers.
constexpr Case kOutcomes[] = {
    {"t::cleanup_fails_after_return", cleanup_fails_after_return},
    {"t::cleanup_fails_while_unwinding", cleanup_fails_while_unwinding},
    {"t::fails_check", fails_check},
    {"t::fails_eq", fails_eq},
    {"t::pass_a", passes},
    {"t::pass_b", passes},
    {"t::throws_int", throws_int},
    {"t::throws_std", throws_std},
};

struct Outcome {
  std::string name;
  std::string message;  // empty: passes
};

class HarnessOutcome : public testing::TestWithParam<Outcome> {};

TEST_P(HarnessOutcome, ReportsTheCaseAndItsMessage) {
  const Outcome& expected = GetParam();
  const RunOutput run = run_harness(kOutcomes, {"--exact", expected.name});
  const bool passed = expected.message.empty();
  EXPECT_EQ(run.status, passed ? qev::harness::kExitOk : qev::harness::kExitFailed);
  // The newline is part of the search, so nothing may follow the outcome on that line.
  EXPECT_NE(run.out.find("test " + expected.name + (passed ? " ... ok\n" : " ... FAILED\n")),
            std::string::npos)
      << run.out;
  if (!passed) {
    EXPECT_NE(run.out.find("\n---- " + expected.name + " ----\n" + expected.message + "\n"),
              std::string::npos)
        << run.out;
  }
  EXPECT_EQ(last_line(run.out),
            passed ? "result: 1 passed, 0 failed" : "result: 0 passed, 1 failed");
}

INSTANTIATE_TEST_SUITE_P(
    HarnessCases, HarnessOutcome,
    testing::Values(Outcome{"t::pass_a", ""}, Outcome{"t::fails_check", "check failed: 1 + 1 == 3"},
                    Outcome{"t::fails_eq", "texts differ\n  left: \"left\"\n right: \"right\""},
                    Outcome{"t::throws_std", "uncaught exception: library gave up"},
                    Outcome{"t::throws_int",
                            "uncaught exception of a type not derived from std::exception"},
                    Outcome{"t::cleanup_fails_after_return", "cleanup failed"},
                    Outcome{"t::cleanup_fails_while_unwinding", "body failed\ncleanup failed"}));

TEST(HarnessRun, FailingCasesDoNotStopTheOthers) {
  // One thread and four must give the same set of results; only the order may differ, hence the
  // sort before comparing.
  for (const char* threads : {"--test-threads=1", "--test-threads=4"}) {
    SCOPED_TRACE(threads);
    const RunOutput run = run_harness(kOutcomes, {threads});
    EXPECT_EQ(run.status, qev::harness::kExitFailed);
    std::vector<std::string> names = reported_names(run.out);
    std::sort(names.begin(), names.end());
    std::vector<std::string> all;
    for (const Case& c : kOutcomes) all.emplace_back(c.name);
    EXPECT_EQ(names, all);
    const auto lines = lines_of(run.out);
    // Must stop the test here: with fewer than two lines, lines.size() - 2 below would wrap around
    // to a huge index.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "result: 2 passed, 6 failed");
    EXPECT_EQ(without_time(lines[lines.size() - 2]), "0 filtered out; finished in Ts");
    // With several threads it is not fixed which failure is listed first, so only the shared "t::"
    // prefix is checked.
    EXPECT_NE(run.out.find("\nfailures:\n    t::"), std::string::npos) << run.out;
  }
}

// Compares the whole output, so a change to the layout shows up here. The filter "pass" is a
// substring match that selects two of the eight cases, which leaves 6 filtered out.
TEST(HarnessRun, SerialRunOfPassingCasesLooksLikeThis) {
  const RunOutput run = run_harness(kOutcomes, {"--test-threads", "1", "pass"});
  EXPECT_EQ(run.status, qev::harness::kExitOk);
  EXPECT_EQ(without_time(run.out),
            "running 2 cases\n"
            "test t::pass_a ... ok\n"
            "test t::pass_b ... ok\n"
            "\n"
            "6 filtered out; finished in Ts\n"
            "result: 2 passed, 0 failed\n");
  EXPECT_EQ(run.err, "");
}

TEST(HarnessRun, QuietPrintsACharacterPerCase) {
  for (const char* quiet : {"-q", "--quiet", "--format=terse"}) {
    SCOPED_TRACE(quiet);
    const RunOutput run = run_harness(kOutcomes, {quiet, "--test-threads=1", "--exact", "t::pass_a",
                                                  "t::pass_b", "t::fails_check"});
    EXPECT_EQ(run.status, qev::harness::kExitFailed);
    const auto lines = lines_of(run.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "F..");  // registry order
    EXPECT_EQ(run.out.find("test t::"), std::string::npos);
    EXPECT_NE(run.out.find("---- t::fails_check ----\ncheck failed: 1 + 1 == 3\n"),
              std::string::npos);
    EXPECT_EQ(lines.back(), "result: 2 passed, 1 failed");
  }
}

// --- the command line -------------------------------------------------------

struct UsageError {
  std::vector<std::string> args;
  std::string named;      // the option the message must name
  // Rows that leave this out still pass its check, because searching for an empty string succeeds
  // at position 0.
  std::string says = {};  // what else it must say, if anything
};

class HarnessUsage : public testing::TestWithParam<UsageError> {};

// A usage error must leave standard output empty, so nothing was listed or run, and the message
// must fit on a single line.
TEST_P(HarnessUsage, IsAOneLineErrorWithStatus2) {
  const RunOutput run = run_harness(kOutcomes, GetParam().args);
  EXPECT_EQ(run.status, qev::harness::kExitUsage);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find(GetParam().named), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(GetParam().says), std::string::npos) << run.err;
}

// Out of range and malformed get different messages. 18446744073709551616 is 2^64, one above the
// largest seed, and 3153600000 seconds is 100 times 365 days. 1e-400 is too small for a double and
// counts as not positive, while 1e400 is too large and counts as over the limit. In the last row a
// bad option still wins over an earlier --list.
INSTANTIATE_TEST_SUITE_P(
    HarnessOptions, HarnessUsage,
    testing::Values(
        UsageError{{"--bogus"}, "--bogus"}, UsageError{{"-x"}, "-x"},
        UsageError{{"--test-threads"}, "--test-threads"},
        UsageError{{"--test-threads", "0"}, "--test-threads"},
        UsageError{{"--test-threads=two"}, "--test-threads"},
        UsageError{{"--test-threads=-1"}, "--test-threads"},
        UsageError{{"--test-threads", "0"}, "--test-threads", "at least 1"},
        // Too many digits is not "less than 1".
        UsageError{{"--test-threads", "99999999999"},
                   "--test-threads",
                   "too large; the largest accepted is 4294967295"},
        UsageError{{"--timeout", "0"}, "--timeout", "a positive number"},
        UsageError{{"--timeout=soon"}, "--timeout", "a positive number"},
        UsageError{{"--timeout=-3"}, "--timeout", "a positive number"},
        UsageError{{"--timeout=1e-400"}, "--timeout", "a positive number"},
        // A positive number, only beyond the deadline's range.
        UsageError{{"--timeout", "3153600001"},
                   "--timeout",
                   "more than the limit of 3153600000 seconds (about 100 years)"},
        UsageError{{"--timeout=1e400"}, "--timeout", "more than the limit of 3153600000 seconds"},
        UsageError{{"--report-time=yes"}, "--report-time", "takes no value"},
        UsageError{{"--format", "xml"}, "--format"},
        UsageError{{"--shuffle-seed=abc"}, "--shuffle-seed"},
        UsageError{{"--shuffle-seed", "18446744073709551616"},
                   "--shuffle-seed",
                   "the largest accepted is 18446744073709551615"},
        UsageError{{"--exact=yes"}, "--exact"}, UsageError{{"--skip"}, "--skip"},
        UsageError{{"--junit="}, "--junit"}, UsageError{{"pass", "--list", "--nope"}, "--nope"}));

TEST(HarnessUsage, HelpListsTheOptions) {
  const RunOutput run = run_harness(kOutcomes, {"--help"});
  EXPECT_EQ(run.status, qev::harness::kExitOk);
  // The name after "Usage:" is the suite name passed in by run_harness.
  EXPECT_TRUE(run.out.starts_with("Usage: harness_test [OPTIONS] [FILTER...]\n")) << run.out;
  for (const char* option :
       {"--exact", "--skip", "--list", "--test-threads", "--timeout", "--report-time", "--quiet",
        "--format", "--junit", "--shuffle", "--shuffle-seed"}) {
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(run_harness(kOutcomes, {"-h"}).out, run.out);
}

// --- selection --------------------------------------------------------------

constexpr Case kNames[] = {
    {"a::tests::alpha", passes},
    {"a::tests::alphabet", passes},
    {"b::tests::beta", passes},
    {"b::tests::gamma", passes},
};

// The same rows drive both tests below, so --list and a real run must agree on the selection.
// listed holds the names in registry order, each ended by a newline.
struct Selection {
  std::vector<std::string> args;
  std::string listed;
};

class HarnessSelection : public testing::TestWithParam<Selection> {};

TEST_P(HarnessSelection, ListPrintsTheSelectedNamesOnly) {
  std::vector<std::string> args = GetParam().args;
  // Goes in front because an argument after "--" is taken as a filter, so at the end it would not
  // act as an option in the row that starts with "--".
  args.insert(args.begin(), "--list");
  const RunOutput run = run_harness(kNames, args);
  EXPECT_EQ(run.status, qev::harness::kExitOk);
  EXPECT_EQ(run.out, GetParam().listed);
}

TEST_P(HarnessSelection, RunExecutesTheSelectedNamesOnly) {
  std::vector<std::string> args = GetParam().args;
  // One thread makes the printed order the registry order. In the row that starts with "--" this
  // is just another filter, which matches no name either.
  args.push_back("--test-threads=1");
  const RunOutput run = run_harness(kNames, args);
  std::string ran;
  for (const std::string& name : reported_names(run.out)) ran += name + "\n";
  EXPECT_EQ(ran, GetParam().listed);
  const std::size_t selected = std::count(ran.begin(), ran.end(), '\n');
  std::string summary = "\n";  // not "\n" + std::string: a false -Wrestrict in g++ 12 at -O2
  // The count is whatever did not run: with two of four names selected, the text sought is "\n2
  // filtered out;". The leading newline keeps the 2 from matching the end of a longer number such
  // as 12.
  summary += std::to_string(std::size(kNames) - selected);
  summary += " filtered out;";
  EXPECT_NE(run.out.find(summary), std::string::npos) << run.out;
}

// Several filters select the union, printed in registry order whatever their order on the command
// line. --skip overrides a filter, and --exact applies to skips as well. "--skip bet" also removes
// alphabet, which contains "bet", and so leaves alpha and gamma.
INSTANTIATE_TEST_SUITE_P(
    HarnessFilters, HarnessSelection,
    testing::Values(
        Selection{{}, "a::tests::alpha\na::tests::alphabet\nb::tests::beta\nb::tests::gamma\n"},
        Selection{{"alpha"}, "a::tests::alpha\na::tests::alphabet\n"},
        Selection{{"gamma", "alpha"}, "a::tests::alpha\na::tests::alphabet\nb::tests::gamma\n"},
        Selection{{"alpha", "a::tests::alpha"}, "a::tests::alpha\na::tests::alphabet\n"},
        Selection{{"--exact", "a::tests::alpha"}, "a::tests::alpha\n"},
        Selection{{"--exact", "alpha"}, ""},
        Selection{{"--skip", "alpha"}, "b::tests::beta\nb::tests::gamma\n"},
        Selection{{"--skip=beta", "--skip", "bet"}, "a::tests::alpha\nb::tests::gamma\n"},
        Selection{{"tests", "--skip", "a::"}, "b::tests::beta\nb::tests::gamma\n"},
        Selection{{"--exact", "--skip", "a::tests::alpha"},
                  "a::tests::alphabet\nb::tests::beta\nb::tests::gamma\n"},
        Selection{{"--", "--list"}, ""}));

// An empty selection is not a failure: the status stays kExitOk, and only the warning on the error
// stream points to a mistyped filter.
TEST(HarnessSelection, NoMatchWarnsAndStillSummarises) {
  const RunOutput run = run_harness(kNames, {"delta"});
  EXPECT_EQ(run.status, qev::harness::kExitOk);
  EXPECT_NE(run.err.find("warning:"), std::string::npos);
  EXPECT_NE(run.out.find("4 filtered out;"), std::string::npos);
  EXPECT_EQ(last_line(run.out), "result: 0 passed, 0 failed");
}

// Atomic because the runner may call the case on another thread than the one that reads the count.
std::atomic<int> g_counted_calls{0};
void counted() {
  ++g_counted_calls;
}
constexpr Case kCounted[] = {{"c::counted", counted}};

TEST(HarnessSelection, ACaseMatchedTwiceRunsOnce) {
  // The counter outlives a single run, so it must be cleared for the test to hold when it is
  // repeated in the same process.
  g_counted_calls = 0;
  const RunOutput run = run_harness(kCounted, {"c::", "counted", "c::counted"});
  EXPECT_EQ(run.status, qev::harness::kExitOk);
  EXPECT_EQ(g_counted_calls, 1);
}

// --- serial and parallel ----------------------------------------------------

struct Rendezvous {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
};
Rendezvous g_rendezvous;

// Passes only when the other case of the pair runs at the same time.
void meets_partner() {
  std::unique_lock lock(g_rendezvous.mu);
  ++g_rendezvous.arrived;
  g_rendezvous.cv.notify_all();
  // Waiting releases the mutex, which lets the partner in to count itself. arrived is not lowered
  // again, so a case that wakes late still sees 2. The limit of 20 seconds turns a serial run into
  // a failure instead of a hang.
  CASE_CHECK(g_rendezvous.cv.wait_for(lock, 20s, [] { return g_rendezvous.arrived >= 2; }),
             "the partner case never ran at the same time");
}

// One function under two names: each entry waits for the other, so a run that takes them in turn
// cannot pass.
constexpr Case kPair[] = {{"p::left", meets_partner}, {"p::right", meets_partner}};

TEST(HarnessParallel, CasesRunAtTheSameTime) {
  {
    // The inner block releases the lock before the run starts; if it were still held, both cases
    // would block on their first line.
    std::lock_guard lock(g_rendezvous.mu);
    g_rendezvous.arrived = 0;
  }
  const RunOutput run = run_harness(kPair, {"--test-threads=2"});
  EXPECT_EQ(run.status, qev::harness::kExitOk) << run.out;
}

// g_running counts the cases inside tracks_overlap at this moment, and g_peak keeps the highest
// count seen since it was last reset.
std::atomic<int> g_running{0};
std::atomic<int> g_peak{0};

void tracks_overlap() {
  const int now = ++g_running;
  int peak = g_peak;
  // Raises the peak without a lock. A failed exchange loads the current value into peak, so the
  // test is repeated against fresh data: with now 2 and another thread storing 3, peak becomes 3
  // and the loop ends.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  // Keeps the case inside the counted region long enough for another one to overlap it if the
  // runner allows that.
  std::this_thread::sleep_for(5ms);
  --g_running;
}

constexpr Case kOverlap[] = {{"o::1", tracks_overlap},
                             {"o::2", tracks_overlap},
                             {"o::3", tracks_overlap},
                             {"o::4", tracks_overlap}};

TEST(HarnessParallel, OneThreadRunsCasesOneAfterAnother) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--test-threads=1"}, {"--test-threads", "1"}}) {
    g_peak = 0;
    const RunOutput run = run_harness(kOverlap, args);
    EXPECT_EQ(run.status, qev::harness::kExitOk);
    // Exactly 1 shows both that cases ran and that no two were inside at once.
    EXPECT_EQ(g_peak, 1);
    EXPECT_EQ(reported_names(run.out), (std::vector<std::string>{"o::1", "o::2", "o::3", "o::4"}));
  }
}

void chatty() {
  std::this_thread::yield();
}

// The numbers have two digits so that sorting by text gives the registry order, on which the
// comparisons below rely.
constexpr Case kMany[] = {
    {"m::case_00", chatty}, {"m::case_01", chatty}, {"m::case_02", chatty}, {"m::case_03", chatty},
    {"m::case_04", chatty}, {"m::case_05", chatty}, {"m::case_06", chatty}, {"m::case_07", chatty},
    {"m::case_08", chatty}, {"m::case_09", chatty}, {"m::case_10", chatty}, {"m::case_11", chatty},
    {"m::case_12", chatty}, {"m::case_13", chatty}, {"m::case_14", chatty}, {"m::case_15", chatty},
};

TEST(HarnessParallel, LinesNeverInterleave) {
  const RunOutput run = run_harness(kMany, {"--test-threads=8"});
  EXPECT_EQ(run.status, qev::harness::kExitOk);
  const auto lines = lines_of(run.out);
  // One "running" line, 16 result lines, then the blank line, the filtered-out line and the result
  // line make 20. A torn or merged line changes this count or one of the texts compared below. It
  // must stop the test, as the slice below would otherwise run past the end.
  ASSERT_EQ(lines.size(), 1 + std::size(kMany) + 3);
  std::vector<std::string> expected;
  for (const Case& c : kMany) expected.push_back("test " + std::string(c.name) + " ... ok");
  std::vector<std::string> printed(lines.begin() + 1, lines.begin() + 1 + std::size(kMany));
  std::sort(printed.begin(), printed.end());
  EXPECT_EQ(printed, expected);
}

// --- shuffling --------------------------------------------------------------

TEST(HarnessShuffle, SameSeedSameOrder) {
  // A single thread makes the printed order the order of execution. The seed is given without
  // --shuffle, so --shuffle-seed alone must turn shuffling on, and the seed must be printed on a
  // line of its own.
  const auto order_for = [](const std::string& seed) {
    const RunOutput run = run_harness(kMany, {"--shuffle-seed=" + seed, "--test-threads=1"});
    EXPECT_NE(run.out.find("\nshuffle seed: " + seed + "\n"), std::string::npos) << run.out;
    return reported_names(run.out);
  };
  const std::vector<std::string> first = order_for("42");
  EXPECT_EQ(order_for("42"), first);
  std::vector<std::string> sorted = first;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> all;
  for (const Case& c : kMany) all.emplace_back(c.name);
  // Shuffling must keep each case exactly once; only the order may change.
  EXPECT_EQ(sorted, all);
  // Sixteen cases have about 2 * 10^13 orders, so two seeds agreeing by chance is very unlikely.
  // The seeds are fixed, so the outcome changes only when the shuffling itself does.
  EXPECT_NE(first, order_for("43"));
  EXPECT_NE(first, all);

  // A run without a seed prints the one it drew; giving it back repeats the order.
  const RunOutput drawn = run_harness(kMany, {"--shuffle", "--test-threads=1"});
  const std::size_t at = drawn.out.find("shuffle seed: ");
  ASSERT_NE(at, std::string::npos) << drawn.out;
  // 14 is the length of "shuffle seed: ". What lies between it and the end of the line is the
  // seed, taken as text and handed back unchanged.
  const std::string seed = drawn.out.substr(at + 14, drawn.out.find('\n', at) - at - 14);
  EXPECT_EQ(order_for(seed), reported_names(drawn.out));
}

// --- timeouts ---------------------------------------------------------------

std::atomic<bool> g_release_overrunner{false};
// Set by the case just before its late failure, so the test can tell that the abandoned thread
// really ran on to the end.
std::atomic<bool> g_overrunner_returned{false};

// Stays in the case until the test releases it, well past the deadline of 0.2 seconds. The limit
// of 60 seconds lets the thread end by itself if the release never comes.
void overruns() {
  const auto give_up = qev::platform::monotonic_now() + 60s;
  while (!g_release_overrunner && qev::platform::monotonic_now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  g_overrunner_returned = true;
  CASE_CHECK(false, "a late result that must not be reported");
}

constexpr Case kOverrun[] = {{"w::a_overruns", overruns}, {"w::b_passes_after", passes}};

TEST(HarnessTimeout, OverrunningCaseFailsAndTheRestGoesOn) {
  g_release_overrunner = false;
  g_overrunner_returned = false;
  // Taken as a baseline, since the count covers the whole process and may already include threads
  // abandoned by earlier runs.
  const std::size_t stuck_before = qev::harness::stuck_case_threads();
  // With one test thread, the second case can run only if the runner gives up waiting for the
  // first and moves on without its thread.
  const RunOutput run = run_harness(kOverrun, {"--timeout=0.2", "--test-threads=1"});
  EXPECT_EQ(run.status, qev::harness::kExitFailed);
  EXPECT_NE(run.out.find("test w::a_overruns ... FAILED\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("---- w::a_overruns ----\ntimed out after 200ms\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("test w::b_passes_after ... ok\n"), std::string::npos) << run.out;
  EXPECT_EQ(last_line(run.out), "result: 1 passed, 1 failed");
  // The run has returned although the case is still looping, so its thread must be counted as
  // stuck.
  EXPECT_EQ(qev::harness::stuck_case_threads(), stuck_before + 1);

  // Once the abandoned case returns, its thread ends and its result is dropped.
  g_release_overrunner = true;
  // The thread ends some time after the release, so the count is polled. The time limit makes a
  // thread that never ends fail the checks below instead of hanging the test.
  const auto give_up = qev::platform::monotonic_now() + 30s;
  while (qev::harness::stuck_case_threads() != stuck_before &&
         qev::platform::monotonic_now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(g_overrunner_returned);
  EXPECT_EQ(qev::harness::stuck_case_threads(), stuck_before);
  EXPECT_EQ(run.out.find("late result"), std::string::npos);
}

TEST(HarnessTimeout, CasesWithinTheDeadlinePass) {
  // The longest deadline accepted is one too.
  for (const char* timeout : {"30", "3153600000"}) {
    SCOPED_TRACE(timeout);
    const RunOutput run = run_harness(kOutcomes, {"--timeout", timeout, "pass"});
    EXPECT_EQ(run.status, qev::harness::kExitOk);
    EXPECT_EQ(last_line(run.out), "result: 2 passed, 0 failed");
  }
}

// --- times --------------------------------------------------------------------

// Whether `line` is "test NAME ... OUTCOME <S.SSSs>".
bool has_time_suffix(std::string_view line, std::string_view head) {
  if (!line.starts_with(head) || !line.ends_with("s>")) return false;
  const std::string_view time = line.substr(head.size());
  // For " <0.000s>", 9 characters long, index 9 - 6 = 3 is the dot, which leaves three decimals
  // before "s>", and the 5 characters from index 2 are the number. The size test comes first so
  // that the subtractions cannot wrap.
  return time.size() >= 8 && time.starts_with(" <") && time[time.size() - 6] == '.' &&
         time.substr(2, time.size() - 4).find_first_not_of("0123456789.") == std::string::npos;
}

TEST(HarnessReportTime, PrettyResultLinesEndWithTheCaseTime) {
  const RunOutput run = run_harness(
      kOutcomes, {"--report-time", "--test-threads=1", "--exact", "t::pass_a", "t::fails_check"});
  EXPECT_EQ(run.status, qev::harness::kExitFailed);
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_GE(lines.size(), 3u) << run.out;
  // fails_check comes before pass_a in the registry, so its line is first although it is named
  // second.
  EXPECT_TRUE(has_time_suffix(lines[1], "test t::fails_check ... FAILED")) << run.out;
  EXPECT_TRUE(has_time_suffix(lines[2], "test t::pass_a ... ok")) << run.out;
  // The failure section and the summary are as without the option.
  EXPECT_NE(run.out.find("---- t::fails_check ----\ncheck failed: 1 + 1 == 3\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(last_line(run.out), "result: 1 passed, 1 failed");

  // One character per case stays one character.
  const RunOutput terse =
      run_harness(kOutcomes, {"--report-time", "-q", "--test-threads=1", "--exact", "t::pass_a"});
  // at() throws when the line is missing, which fails the test instead of reading past the end.
  EXPECT_EQ(lines_of(terse.out).at(1), ".") << terse.out;
}

// An output stream that cases can wait on: it keeps what was written and
// wakes the waiters at every write.
class WatchedOutput : public std::streambuf {
 public:
  // The condition is tested before the first wait, so text written earlier counts too. Returns
  // false if the part has not appeared within 60 seconds.
  bool wait_for(std::string_view part) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return text_.find(part) != std::string::npos; });
  }
  // Returns a copy made under the lock, because a reference could be read while another thread
  // appends.
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 protected:
  // No buffer is ever set up, so single characters written to the stream arrive here and are
  // passed on to xsputn, which does the locking. End-of-file carries no character and is answered
  // with a value that means success.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }
  // Takes mu_ itself, so it must not be called with the lock held. Reports all n characters as
  // written.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<std::size_t>(n));
    cv_.notify_all();
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// Points to a local of the test below, so it is valid only while that test's run is going on.
WatchedOutput* g_watched_output = nullptr;

// Passes only if the notice reaches the stream while this case is still running. If the runner
// held it back until the case ended, the wait would time out and the check would fail.
void waits_for_its_notice() {
  CASE_CHECK(g_watched_output->wait_for("test n::waits_for_its_notice has been running"));
}

constexpr Case kLongRunner[] = {{"n::waits_for_its_notice", waits_for_its_notice}};

// Shortens the notice's wait for the guard's lifetime.
struct NoticeAfter {
  explicit NoticeAfter(std::chrono::nanoseconds after) {
    qev::harness::detail::set_long_running_notice(after);
  }
  // Puts back the built-in default, not the value that was set before, so these guards must not be
  // nested. It also runs when an ASSERT leaves the test early.
  ~NoticeAfter() {
    qev::harness::detail::set_long_running_notice(qev::harness::detail::kLongRunningNotice);
  }
};

TEST(HarnessLongRunning, CaseStillRunningIsAnnouncedOnceDeadlineOrNot) {
  // The two seconds appear again in the expected notice, "for over 2 seconds"; change both
  // together.
  const NoticeAfter shortened(2s);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--timeout=600"}}) {
    SCOPED_TRACE(args.empty() ? "no deadline" : args[0]);
    WatchedOutput watched;
    std::ostream out(&watched);
    std::ostringstream err;
    g_watched_output = &watched;
    // Calls the runner directly, since run_harness collects output in a stream that a case cannot
    // watch while it runs.
    EXPECT_EQ(qev::harness::run(kLongRunner, args, out, err, "long"), qev::harness::kExitOk);
    const std::string text = watched.text();
    const std::string notice = "test n::waits_for_its_notice has been running for over 2 seconds\n";
    const std::size_t at = text.find(notice);
    ASSERT_NE(at, std::string::npos) << text;
    // Searching again from just past the first match shows that the notice is not repeated.
    EXPECT_EQ(text.find(notice, at + 1), std::string::npos) << text;
    EXPECT_LT(at, text.find("test n::waits_for_its_notice ... ok\n")) << text;
  }
}

// --- failures outside a case --------------------------------------------------

TEST(HarnessContext, FailureOutsideACaseGoesToStandardError) {
  testing::internal::CaptureStderr();
  // A new thread belongs to no case, so there is no result to attach the message to. Joining
  // before the capture is read makes sure that the message has been written.
  std::thread([] { qev::harness::fail_current_case("stray failure"); }).join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("stray failure"), std::string::npos) << err;
}

}  // namespace
