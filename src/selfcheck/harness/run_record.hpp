// What a run has done so far: the cases running now and the ones finished,
// kept so that the crash and exit hooks (crash_report.hpp) can name the
// running cases and still leave a well-formed JUnit report when the process
// ends in the middle of the run.
//
// The hooks may run in a signal handler or while another thread holds any
// lock, so everything they read is built beforehand: workers record the case
// they run in a fixed array of slots holding atomic values, and each finished
// case's <testcase> element is rendered when the case finishes and published
// through an atomic count. The report then holds the finished cases with
// their results and the running ones as errors; cases not started yet are
// left out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "selfcheck/harness/case.hpp"
#include "selfcheck/harness/report.hpp"
#include "selfcheck/platform/raw_file.hpp"

namespace qev::harness::detail {

inline constexpr std::size_t kRunningSlots = 128;

// Records `c` as running for the guard's lifetime. `c` must outlive the guard
// and its name must live for the whole process (as Case requires). When all
// slots are taken the case is only counted, and the hooks say how many
// running cases they could not name.
class RunningSlot {
 public:
  explicit RunningSlot(const Case& c) noexcept;
  ~RunningSlot();

  RunningSlot(const RunningSlot&) = delete;
  RunningSlot& operator=(const RunningSlot&) = delete;

 private:
  std::size_t index_;  // kRunningSlots when untracked
};

struct RunningCase {
  const Case* c = nullptr;
  std::int64_t started_ns = 0;  // platform::monotonic_ns() when it started
};

// Copies the recorded running cases into `out`, in slot order; returns how
// many. Async-signal-safe.
std::size_t running_cases(std::span<RunningCase, kRunningSlots> out) noexcept;

// How many running cases found no free slot. Async-signal-safe.
std::size_t untracked_running_cases() noexcept;

// Where the JUnit document goes: a file held open since the run started (a
// device or a pipe, which cannot be made anew, or this process's own
// standard output), or the path of a regular file that is only made when the
// document is written, so that until then the path holds nothing rather than
// an empty or half-written report. That file is written under `staging`, a
// sibling name fixed beforehand (a crash hook cannot allocate one), and
// renamed over `path`: whatever stands at `path`, a symbolic link included,
// is replaced, never written through. Neither set: no report was asked for.
// All must outlive the record.
struct JunitTarget {
  selfcheck::platform::RawFile* held = nullptr;
  const std::filesystem::path* path = nullptr;
  const std::filesystem::path* staging = nullptr;  // set with `path`
};

class RunRecord {
 public:
  // `junit_properties` is the test suite's rendered <properties> element
  // (or nothing), which an emergency report holds too.
  RunRecord(std::size_t case_count, std::string_view suite_name, std::string_view junit_properties,
            JunitTarget junit);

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
  const std::string junit_properties_;
  const JunitTarget junit_;
  const std::int64_t started_ns_;
  std::unique_ptr<std::string[]> fragments_;   // rendered <testcase> elements
  std::unique_ptr<std::string_view[]> names_;  // their case names
  std::atomic<std::size_t> published_{0};
  std::atomic<std::size_t> failed_{0};
  std::atomic<bool> junit_claimed_{false};
};

// Makes `record` the run in progress for the guard's lifetime. Only one run
// is in progress at a time: a run started while another one is (a nested or
// parallel call of harness::run) is not armed, so the hooks speak for the
// first one only.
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

}  // namespace qev::harness::detail
