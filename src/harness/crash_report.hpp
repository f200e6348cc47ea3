// The names of the cases running when the process dies of a fatal signal.
//
// Workers record the case they run in a fixed array of slots holding atomic
// pointers, so that the crash hook can read them without locks or allocation.
#pragma once

#include <cstddef>

#include "harness/case.hpp"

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

// The crash hook: writes "the process crashed (signal N) while running:" and
// the recorded names to standard error. Async-signal-safe.
void report_crash(int signal_number);

}  // namespace harness::detail
