// The running case's record of failures reported without unwinding.
//
// The worker that runs a case installs a CaseContext for the calling thread
// with CurrentCase; fail_current_case() on that thread appends to it. The
// record is locked, so it may be handed to helper code on other threads.
#pragma once

#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "selfcheck/harness/case.hpp"

namespace qev::harness::detail {

struct RecordedFailure {
  std::string message;
  std::optional<std::source_location> where;  // none for the harness's own records
};

class CaseContext {
 public:
  explicit CaseContext(CaseRunId run) noexcept : run_(run) {}

  CaseRunId run() const noexcept { return run_; }

  // Never throws; a message that cannot be stored goes to standard error.
  void record(std::string_view message,
              std::optional<std::source_location> where = std::nullopt) noexcept;

  // The failures recorded so far, in order.
  std::vector<RecordedFailure> failures() const;

 private:
  const CaseRunId run_;
  mutable std::mutex mu_;
  std::vector<RecordedFailure> failures_;
};

// Makes `context` the current case context of the calling thread for the
// guard's lifetime, restoring the previous one afterwards.
class CurrentCase {
 public:
  explicit CurrentCase(CaseContext& context) noexcept;
  ~CurrentCase();

  CurrentCase(const CurrentCase&) = delete;
  CurrentCase& operator=(const CurrentCase&) = delete;

 private:
  CaseContext* previous_;
};

}  // namespace qev::harness::detail
