// Runs one case function and turns every way it can end into an outcome.
#pragma once

#include <optional>
#include <source_location>
#include <string>

#include "selfcheck/harness/case.hpp"
#include "selfcheck/harness/check_place.hpp"

namespace qev::harness::detail {

struct CaseOutcome {
  bool passed = true;
  // Empty for a passed case; otherwise the failure message, followed by the
  // failures recorded with fail_current_case(), one per line.
  std::string message;
  // Where the failed check is (the thrown one, else the first reported with
  // fail_current_case()); none when no check failed (an exception that is
  // not a check's).
  std::optional<CheckPlace> where;
  // Failed by reaching the --timeout deadline (a child process killed at it
  // under --isolate), reported as a timeout like one in process.
  bool timed_out = false;
};

// A fresh identifier for a run of a case; never 0.
CaseRunId next_case_run() noexcept;

// Calls `c.fn` on the calling thread with a fresh case context for `run`.
// Catches CaseFailure, any other std::exception and exceptions of any other
// type; never throws.
CaseOutcome execute_case(const Case& c, CaseRunId run) noexcept;

}  // namespace qev::harness::detail
