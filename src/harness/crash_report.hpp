// The names of the cases running when the process dies of a fatal signal or
// is ended by exit() in the middle of a run.
//
// Workers record the case they run in a fixed array of slots holding atomic
// values, so that the crash and exit hooks can read them without locks or
// allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "harness/case.hpp"
#include "platform/crash.hpp"

namespace harness::detail {

inline constexpr std::size_t kCrashSlots = 128;

// Records `c` as running for the guard's lifetime. `c` must outlive the guard
// and its name must live for the whole process (as Case requires). When all
// slots are taken the case is only counted, and the report says how many
// running cases it could not name.
class RunningSlot {
 public:
  explicit RunningSlot(const Case& c) noexcept;
  ~RunningSlot();

  RunningSlot(const RunningSlot&) = delete;
  RunningSlot& operator=(const RunningSlot&) = delete;

 private:
  std::size_t index_;  // kCrashSlots when untracked
};

struct RunningCase {
  const Case* c = nullptr;
  std::int64_t started_ns = 0;  // platform::monotonic_ns() when it started
};

// Copies the recorded running cases into `out`; returns how many.
// Async-signal-safe.
std::size_t running_cases(std::span<RunningCase, kCrashSlots> out) noexcept;

// The crash hook: writes "the process crashed (signal N) while running:" and
// the recorded names to standard error, then completes the JUnit report of a
// run in progress (see run_record.hpp). Async-signal-safe.
void report_crash(int signal_number);

// The exit hook: when a run is in progress, writes "the process was ended by
// exit() while running:" and the names, completes the JUnit report and ends
// the process at once with the failure status. Outside a run it does nothing,
// and the exit goes on as usual.
void report_exit(platform::ExitKind kind);

}  // namespace harness::detail
