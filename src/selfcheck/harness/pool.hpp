// Runs cases on worker threads, with an optional per-case deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <vector>

#include "selfcheck/harness/case.hpp"
#include "selfcheck/harness/execute.hpp"
#include "selfcheck/harness/report.hpp"

namespace qev::harness::detail {

// How long a case runs before the reporter hears that it is still running.
inline constexpr std::chrono::seconds kLongRunningNotice{60};

// Runs one case on the calling worker thread and gives its outcome; must not
// throw.
using CaseExecutor = std::function<CaseOutcome(const Case&, CaseRunId)>;

struct PoolOptions {
  unsigned threads = 1;  // at most this many cases run at once
  std::optional<std::chrono::nanoseconds> timeout;
  std::chrono::nanoseconds long_running_notice = kLongRunningNotice;
  // How many times a failed case runs again, each try with a deadline of its
  // own. A case the watchdog timed out is abandoned, not retried.
  unsigned retries = 0;
  // execute_case (the case in this process) when empty; a copy lives as long
  // as the last worker.
  CaseExecutor execute;
};

// The span harness::run passes as PoolOptions::long_running_notice:
// kLongRunningNotice unless a test has set another (a test hook, so that the
// notice can be seen without a minute's wait). Not for use during a run.
std::chrono::nanoseconds long_running_notice() noexcept;
void set_long_running_notice(std::chrono::nanoseconds after) noexcept;

// Runs each case of `order` once (a failed one up to `options.retries` more
// times, telling the reporter of each failed try), taking them in order from a shared
// queue on up to `options.threads` worker threads, and returns their results
// in the same order. `reporter` hears of each case as it starts and finishes,
// always under one lock. Warnings go to `err`.
//
// With a timeout, a watchdog reports a case still running at its deadline as
// failed ("timed out after ..."), abandons its worker (the case's result is
// dropped if it ever returns) and starts a replacement worker for the rest of
// the queue. A case still running after `options.long_running_notice` is
// announced to the reporter once (case_running_long), deadline or not.
// run_cases() returns once every case has a result; an abandoned
// thread is detached, not joined, and keeps only its own share of the pool's
// state alive.
std::vector<CaseResult> run_cases(std::vector<Case> order, const PoolOptions& options,
                                  Reporter& reporter, std::ostream& err);

// Abandoned case threads whose case has not returned yet.
extern std::atomic<std::size_t> stuck_threads;

}  // namespace qev::harness::detail
