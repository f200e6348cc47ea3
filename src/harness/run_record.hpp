// What a run has finished so far, kept so that the crash and exit hooks can
// still leave a well-formed JUnit report when the process ends in the middle
// of the run.
//
// The hooks may run in a signal handler or while another thread holds any
// lock, so everything they read is built beforehand: each finished case's
// <testcase> element is rendered when the case finishes and published through
// an atomic count. The report then holds the finished cases with their
// results and the running ones as errors; cases not started yet are left out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "harness/report.hpp"
#include "platform/raw_file.hpp"

namespace harness::detail {

class RunRecord {
 public:
  // `junit` is the open report file, or null when no report was asked for;
  // it must outlive the record.
  RunRecord(std::size_t case_count, std::string_view suite_name, platform::RawFile* junit);

  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;

  // Adds a finished case. Called by one thread at a time (the pool's lock
  // orders them), at most `case_count` times. A result that cannot be stored
  // (out of memory) is only missing from an emergency report.
  void case_finished(const CaseResult& result) noexcept;

  // The JUnit file holds one document, written either at the end of the run
  // or by a hook: the first caller gets true and writes it.
  bool claim_junit() noexcept;

  // Writes the emergency document, each running case as an <error> of
  // `error_type` with `message`, unless the file was already claimed.
  // Async-signal-safe.
  void write_broken_run_junit(std::string_view error_type, std::string_view message) noexcept;

 private:
  const std::size_t capacity_;
  const std::string suite_name_;
  platform::RawFile* const junit_;
  const std::int64_t started_ns_;
  std::unique_ptr<std::string[]> fragments_;   // rendered <testcase> elements
  std::unique_ptr<std::string_view[]> names_;  // their case names
  std::atomic<std::size_t> published_{0};
  std::atomic<std::size_t> failed_{0};
  std::atomic<bool> junit_claimed_{false};
};

// Makes `record` the run in progress for the guard's lifetime and makes sure
// the exit hook is installed. Only one run is in progress at a time: a run
// started while another one is (a nested or parallel call of harness::run)
// is not armed, so the hooks speak for the first one only.
class ArmedRun {
 public:
  explicit ArmedRun(RunRecord& record);
  ~ArmedRun();

  ArmedRun(const ArmedRun&) = delete;
  ArmedRun& operator=(const ArmedRun&) = delete;

 private:
  RunRecord* armed_;  // null when not armed
};

// Whether a run is in progress. Async-signal-safe.
bool run_in_progress() noexcept;

// Completes the JUnit report of the run in progress, if any, with
// RunRecord::write_broken_run_junit. Takes the run over: the runner never
// finishes it afterwards, since the caller is about to end the process.
// Async-signal-safe.
void finish_junit_of_broken_run(std::string_view error_type, std::string_view message) noexcept;

}  // namespace harness::detail
