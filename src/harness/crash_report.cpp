/*
 * Names the cases that were running when a signal or an early exit ends the process, on standard
 * error and in the run's JUnit record. A RunningSlot enters its case in a fixed table of atomics
 * for as long as the slot object lives, and the reporters read that table without taking a lock.
 * Cases that find the table full are counted but not named. Text is put together in fixed stack
 * buffers, because a signal handler must not allocate.
 */
#include "harness/crash_report.hpp"

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string_view>

#include "harness/escape.hpp"
#include "harness/run_record.hpp"
#include "harness/runner.hpp"
#include "platform/clock.hpp"
#include "platform/crash.hpp"

namespace harness::detail {

namespace {

// A null entry is a free slot. running_since uses the same index and means something only while
// its slot is taken.
std::array<std::atomic<const Case*>, kCrashSlots> running_slots{};
std::array<std::atomic<std::int64_t>, kCrashSlots> running_since{};
std::atomic<std::size_t> untracked_running{0};

// A signal handler may use only lock-free atomics; a hidden lock could be held by the very thread
// it interrupted.
static_assert(std::atomic<const Case*>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

void write(std::string_view text) {
  platform::write_stderr_raw(text.data(), text.size());
}

void write_number(std::size_t value) {
  char digits[kNumberTextSize];
  platform::write_stderr_raw(digits, decimal_text(value, digits));
}

// Empty for other signals, and report_crash then prints the number alone, as in "crashed (signal
// 15)".
std::string_view signal_name(int signal_number) {
  switch (signal_number) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    default:
      return {};
  }
}

// The list under the headline: one indented name per line.
void write_running_names() {
  bool any = false;
  for (const std::atomic<const Case*>& slot : running_slots) {
    // Pairs with the exchange that claims a slot, so the Case's contents are visible before its
    // name is read.
    const Case* c = slot.load(std::memory_order_acquire);
    if (c == nullptr) continue;
    any = true;
    write("    ");
    write(c->name);
    write("\n");
  }
  const std::size_t untracked = untracked_running.load(std::memory_order_relaxed);
  if (untracked > 0) {
    write("    and ");
    write_number(untracked);
    write(" more\n");
  }
  if (!any && untracked == 0) write("    no case\n");
}

// A fixed-size text assembled without allocation.
class SmallText {
 public:
  // Characters beyond the buffer are dropped without notice, and no terminator is stored; use
  // view() for the text and its length.
  void add(std::string_view part) {
    for (char c : part) {
      if (length_ < sizeof text_) text_[length_++] = c;
    }
  }
  void add_number(std::size_t value) {
    char digits[kNumberTextSize];
    add(std::string_view(digits, decimal_text(value, digits)));
  }
  std::string_view view() const { return {text_, length_}; }

 private:
  char text_[160];
  std::size_t length_ = 0;
};

}  // namespace

// index_ starts at kCrashSlots, meaning "no slot", and keeps that value if the table is full; the
// destructor uses it to tell which of the two registrations to undo.
RunningSlot::RunningSlot(const Case& c) noexcept : index_(kCrashSlots) {
  const std::int64_t now = platform::monotonic_ns();
  for (std::size_t i = 0; i < kCrashSlots; ++i) {
    // Reset on each pass, because a failed exchange overwrites it with the slot's current
    // occupant.
    const Case* expected = nullptr;
    if (running_slots[i].compare_exchange_strong(expected, &c, std::memory_order_acq_rel,
                                                 std::memory_order_relaxed)) {
      running_since[i].store(now, std::memory_order_release);
      index_ = i;
      return;
    }
  }
  untracked_running.fetch_add(1, std::memory_order_relaxed);
}

RunningSlot::~RunningSlot() {
  if (index_ < kCrashSlots) {
    running_slots[index_].store(nullptr, std::memory_order_release);
  } else {
    untracked_running.fetch_sub(1, std::memory_order_relaxed);
  }
}

// Packs the taken slots at the front: with slots 0 and 3 in use, entries 0 and 1 are filled and 2
// is returned. Untracked cases are not included.
std::size_t running_cases(std::span<RunningCase, kCrashSlots> out) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < kCrashSlots; ++i) {
    const Case* c = running_slots[i].load(std::memory_order_acquire);
    if (c == nullptr) continue;
    out[count++] = {c, running_since[i].load(std::memory_order_acquire)};
  }
  return count;
}

void report_crash(int signal_number) {
  // A negative number would turn into a huge one as size_t, so it is shown as 0.
  const std::size_t number = static_cast<std::size_t>(signal_number < 0 ? 0 : signal_number);
  const std::string_view name = signal_name(signal_number);
  SmallText what;  // "crashed (signal 11, SIGSEGV)"
  what.add("crashed (signal ");
  what.add_number(number);
  if (!name.empty()) {
    what.add(", ");
    what.add(name);
  }
  what.add(")");

  write("\nthe process ");
  write(what.view());
  write(" while running:\n");
  // Written before the JUnit record is finished, so the names are already out if that step fails.
  write_running_names();

  SmallText error;
  error.add("the process ");
  error.add(what.view());
  error.add(" while the case was running");
  finish_junit_of_broken_run("crash", error.view());
}

void report_exit(platform::ExitKind kind) {
  // An exit outside a run is an ordinary one and keeps its own status.
  if (!run_in_progress()) return;
  const std::string_view call = kind == platform::ExitKind::kQuickExit ? "quick_exit()" : "exit()";
  write("\nthe process was ended by a call to ");
  write(call);
  write(" while running:\n");
  write_running_names();

  SmallText error;
  error.add("the process was ended by a call to ");
  error.add(call);
  error.add(" while the case was running");
  // Has to come before _Exit, which runs no destructors or exit handlers.
  finish_junit_of_broken_run("exit", error.view());
  // Whatever status the caller asked for, the run did not complete.
  std::_Exit(kExitFailed);
}

}  // namespace harness::detail
