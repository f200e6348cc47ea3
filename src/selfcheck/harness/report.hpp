// What a run prints to standard output while it goes, in one of three
// formats: pretty (a line per case), terse (a character per case) and json
// (an object per line per event).
//
// A Reporter is not thread-safe: the runner calls it under the one lock that
// orders all output, so lines from parallel workers never interleave. Every
// call flushes, so that what was printed survives a crash of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "selfcheck/harness/check_place.hpp"
#include "selfcheck/harness/options.hpp"

namespace qev::harness::detail {

// A failed try of a case that was run again (--retries).
struct FailedTry {
  std::string message;
  std::chrono::nanoseconds elapsed{0};
  std::optional<CheckPlace> where = std::nullopt;
  bool timed_out = false;
};

struct CaseResult {
  std::string_view name;
  bool passed = true;
  std::string message;  // failure message; empty when passed
  std::chrono::nanoseconds elapsed{0};
  // The failed check's place; none for a pass, a timeout, or a failure that
  // no check reported (an escaped exception of another kind).
  std::optional<CheckPlace> where = std::nullopt;
  bool timed_out = false;  // failed by reaching the --timeout deadline
  // The failed tries before this, the last one, oldest first; empty unless
  // the case was retried.
  std::vector<FailedTry> earlier_tries = {};

  std::size_t tries() const { return earlier_tries.size() + 1; }
  // Passed on a try after a failed one.
  bool flaky() const { return passed && !earlier_tries.empty(); }
};

struct RunSummary {
  std::size_t passed = 0;  // on the first try
  std::size_t failed = 0;
  std::size_t flaky = 0;  // passed on a later try
  std::size_t filtered_out = 0;
  std::chrono::nanoseconds elapsed{0};
};

class Reporter {
 public:
  virtual ~Reporter() = default;

  // `seed` is set for a shuffled run.
  virtual void suite_started(std::size_t case_count, std::optional<std::uint64_t> seed) = 0;
  virtual void case_started(std::string_view name) = 0;
  virtual void case_finished(const CaseResult& result) = 0;
  // `failed_try` (1 for the first) of `name` failed and the case runs again.
  virtual void case_retrying(std::string_view name, const FailedTry& failed,
                             std::size_t failed_try) = 0;
  // `name` has been running for longer than `running` and has not finished;
  // said at most once per case. Only the pretty format prints it.
  virtual void case_running_long(std::string_view name, std::chrono::nanoseconds running) = 0;
  // Ends with the line "result: N passed, N failed" in the pretty and terse
  // formats; "result: N passed, N failed, K flaky" when retries are on.
  virtual void suite_finished(const RunSummary& summary) = 0;
};

struct ReportStyle {
  // The pretty format ends each result line with the case's time in seconds
  // ("test NAME ... ok <1.234s>").
  bool report_time = false;
  // The pretty and terse formats colour each outcome ("ok" and '.' green,
  // "FAILED" and 'F' red, yellow for a timeout and for FLAKY and 'f') and
  // nothing else; JSON ignores it.
  bool color = false;
  // --retries: how many times a failed case runs again; any value but 0
  // adds the flaky count to the summary.
  unsigned retries = 0;
};

std::unique_ptr<Reporter> make_reporter(Format format, std::ostream& out, ReportStyle style = {});

}  // namespace qev::harness::detail
