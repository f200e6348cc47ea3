#include "selfcheck/harness/execute.hpp"

#include <atomic>
#include <exception>
#include <optional>

#include "selfcheck/harness/context.hpp"

namespace qev::harness::detail {

namespace {

// The failure message of the exception being handled, and the place of the
// check that threw it.
std::string describe_current_exception(std::optional<std::source_location>& where) {
  try {
    throw;
  } catch (const CaseFailure& failure) {
    where = failure.where();
    return failure.message();
  } catch (const std::exception& error) {
    return std::string("uncaught exception: ") + error.what();
  } catch (...) {
    return "uncaught exception of a type not derived from std::exception";
  }
}

}  // namespace

CaseRunId next_case_run() noexcept {
  static std::atomic<CaseRunId> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

CaseOutcome execute_case(const Case& c, CaseRunId run) noexcept {
  CaseContext context(run);
  std::optional<std::string> thrown;
  std::optional<std::source_location> where;
  {
    CurrentCase current(context);
    try {
      c.fn();
    } catch (...) {
      try {
        thrown = describe_current_exception(where);
      } catch (...) {
        thrown = std::nullopt;  // out of memory while describing; still failed below
        context.record("the case failed and its message could not be stored");
      }
    }
  }
  CaseOutcome outcome;
  try {
    const std::vector<RecordedFailure> recorded = context.failures();
    if (!thrown && recorded.empty()) return outcome;
    outcome.passed = false;
    outcome.where = where;
    if (thrown) outcome.message = *thrown;
    for (const RecordedFailure& failure : recorded) {
      if (!outcome.message.empty()) outcome.message += '\n';
      outcome.message += failure.message;
      if (!thrown && !outcome.where) outcome.where = failure.where;
    }
  } catch (...) {
    outcome.passed = false;
    outcome.where = where;
  }
  return outcome;
}

}  // namespace qev::harness::detail
